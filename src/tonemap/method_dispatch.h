// tone_map_by_method: one flat entry that renders an image by method code,
// the four tone-mapping methods on an HDR image or an 8/16-bit photo (codes
// 1 Details Enhancer, 2 Tone Compressor, 3 Contrast Optimizer, 4 Daza
// Zuzuzeve) and the fusion methods on a stack of photos (10 "Fusion/
// Natural", 11 "Fusion/Intensive", 12 the mean blend, 13 "Fusion/2 images",
// 14 "Average", 15 "Fusion/Interior"). The Step 2 preset thumbnails use it.
//
// It prepares what each engine needs (exponent table, linearisation table,
// log statistics, descriptor and options) and drives runMode, settings word
// 19, for callers that keep an intermediate result between renders of one
// image:
//  - keep flag with code 1, 3 or 4: runMode 2, the render leaves its
//    intermediate in the work buffer (Details Enhancer: its solution, 4 x w
//    x h bytes; Contrast Optimizer: its work data; Daza Zuzuzeve: the 8-bit
//    render before its colour stage);
//  - otherwise the reuse flag with any code but 3: runMode 1, the render
//    starts from that intermediate and redoes only the final stages (code
//    1 reads the statistics of the keeping render from the stats record;
//    with words 56/57 inside the image only those columns are rendered over
//    the previous output, which the caller leaves in the output). Code 3
//    takes the reuse flag itself.
// Word 19 is 0 again whenever the entry returns, whatever it did.
//
// Sources: codes 1-4 take RgbePlanarRows (bits 32) or interleaved 8- or
// 16-bit rows of width x spp samples, linearised through
// (i/(n-1))^2.2 x (n-1) with entry 0 = 0, so a black sample stays black
// (the ToneMap front's linearisation_table repeats entry 1 there instead);
// the fusion codes take photoCount photos of width x height x spp samples,
// one after another. Output: bits 8 or 16, rows of rowOut samples.
//
// Per code:
//  1: the source is first copied into the work buffer, from which the
//     Details Enhancer reads it (so the work buffer is always written); the
//     image comes from the start of the engine's own zero-filled work block;
//  2: an 8/16-bit source is converted to RgbePlanarRows first; the log
//     statistics are measured on what the Tone Compressor reads, or taken
//     from the stats record with the statistics-given flag;
//  3: the work buffer is the Contrast Optimizer's work data;
//  4: the levels-given flag with word 18 > 0 and word 18 > word 17 renders
//     with those levels (passMode 1), otherwise they are measured;
//  10, 15: the settings block is restored after the engine (15 sets word 9
//     to 1 for the Interior variant); the wrap flag is word 7;
//  11-14: the fusion engine gets the block as it is.
// For codes 1-4 the stats record receives the render's statistics (the
// Tone Compressor's measurement, the Details Enhancer's), zeros for codes 3
// and 4.
//
// Threads: every engine spreads its work over `threads` (1..32) threads that
// it creates and joins within the call; the entry itself runs on the calling
// thread. No progress is reported.
//
// Returns the engine's result: above 0 for an image, else its negative code
// (see each engine's header; codes 10-15 the fusion engines'). The entry's
// own answers: -1 a bad argument or a buffer too small for the call (see
// method_buffer_needs); -2 a method code without an engine (5 to 9, 0 or
// below, above 15) or bit depths the method does not take; -4 out of
// memory; kSettingsNotRenderable (-9) a settings block (or a further block
// of the region map) with a word that is not finite or a setting outside
// the range its engine renders (check_render_settings). A refusal
// writes nothing but word 19; so does an engine failure before any output
// (the Details Enhancer's output copy is made only on success).
#pragma once

#include "colorstage/colorstage.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <cstdint>
#include <span>

namespace tv {

// The integer arguments of one render.
struct MethodRender {
    int32_t threads = 1;
    int32_t photoCount = 1; // fusion codes
    int32_t width = 0;
    int32_t height = 0;
    int32_t spp = 3;
    int32_t rowOut = 0;  // output row length in samples
    int32_t bitsIn = 32; // 8, 16, or 32 for RgbePlanarRows (codes 1-4)
    int32_t bitsOut = 8; // 8 or 16
    int32_t method = 0;
    bool reuse = false;       // start from the kept intermediate (see above)
    bool keep = false;        // leave the intermediate in the work buffer
    bool statsGiven = false;  // code 2: the stats record holds the statistics
    bool levelsGiven = false; // code 4: words 17 and 18 hold the levels
    PhotoSize photo;          // codes 1-4: the photo the source shows (optimParam::photo); 0 x 0: the source
};

// The buffers of one render, each with its size.
struct MethodBuffers {
    std::span<MethodParams> settings;     // 1 + the region map's further blocks (word 55)
    std::span<const uint8_t> regionMap;   // empty, or 2 x width x height bytes
    HdrStats* stats = nullptr;            // null: no statistics in or out
    std::span<uint8_t> work;              // empty: none
    std::span<const int32_t> indexFixedExpo; // codes 10, 15: empty, or one entry per photo at least
    const uint8_t* ghostMask = nullptr;   // codes 10, 15: the planes indexFixedExpo names, or null
    std::span<uint8_t> source;            // read only, except by the fusion engines of codes 10, 15
    std::span<uint8_t> output;
};

// Bytes a render needs; 0 where a buffer may be absent.
struct MethodBufferNeeds {
    uint64_t source = 0; // codes 1-4: 4 w h (RgbePlanarRows) or w h spp bits/8; fusion: n times a photo
    uint64_t output = 0; // h x rowOut x bitsOut/8; codes 10, 15 exposure_fusion_output_bytes (the
                         // photo pyramid may be larger)
    uint64_t work = 0;   // code 1: the source, and 4 w h with keep or reuse; given a work buffer,
                         // code 3: 4 x pyramid_buffer_size(w, h); code 4 with keep or reuse:
                         // h x rowOut; codes 10, 15: 2 w h spp; code 12: 2 w h
};

// The needs of a render whose geometry is valid (sizes above 0, rows of at
// least width x spp); workGiven says whether the caller lends a work buffer.
MethodBufferNeeds method_buffer_needs(const MethodRender& render, bool workGiven);

// The entry with sizes: refuses (-1) buffers smaller than their needs, a
// work buffer not aligned for floats for code 3, and an indexFixedExpo
// shorter than the photo count.
int32_t tone_map_by_method(const MethodRender& render, const MethodBuffers& buffers);

// The flat entry; its buffers are taken to be as large as the render needs.
int32_t tone_map_by_method(int32_t threads,
                           int32_t photoCount,
                           int32_t width,
                           int32_t height,
                           int32_t spp,
                           int32_t rowOut,               // output row length in samples
                           int32_t bitsIn,               // 8, 16, or 32 for RgbePlanarRows
                           int32_t bitsOut,              // 8 or 16
                           int32_t method,
                           float* settings,              // 60 floats (MethodParams), x (1 + chain) with a region map
                           const uint8_t* regionMap,     // null: none
                           HdrStats* stats,              // in for codes 1 (reuse) and 2 (statsGiven); out for 1-4
                           int32_t reuse,
                           int32_t keep,
                           int32_t statsGiven,
                           int32_t levelsGiven,
                           uint8_t* work,                // work or kept buffer, or null
                           const int32_t* indexFixedExpo, // codes 10, 15, or null
                           const uint8_t* ghostMask,     // codes 10, 15, or null
                           uint8_t* source,
                           uint8_t* output);

} // namespace tv
