// The exposure fusion engine of "Fusion/Natural" (method code 10) and
// "Fusion/Interior" (method code 15): every photo gets a well-exposedness
// weight plane, the photos' Laplacian levels are blended by the Gaussian
// levels of their weights, the blended pyramid is collapsed with the
// local-contrast gain and the colour stage finishes the image.
//
// Buffers (all the caller's):
//  - photos: n images of w x h pixels, spp interleaved unsigned samples of
//    bpsIn = 8 or 16 bits (native byte order, 16-bit ones 2-byte aligned),
//    rows packed, images back to back. "Fusion/Interior" may overwrite the
//    first 2 x w x h x spp bytes with the layers of its second stage (a
//    caller that needs the photos afterwards passes a copy or a kept
//    buffer, which then gets them back); Natural only reads them.
//  - output: at least exposure_fusion_output_bytes(desc) bytes, 2-byte
//    aligned. During the run it holds the 16-bit pyramid of the photo being
//    blended; at the end the finished image at bpsOut bits, jMax rows of
//    rowOut samples, the first and last sample of each pixel exchanged when
//    bgrOrder is set. Bytes of a row beyond the image (rowOut above w x
//    spp) keep what the run's pyramid left there.
//  - kept buffer (optional): 2 x w x h x spp bytes. Interior keeps the
//    photos' bytes its layers go over in it and copies them back after its
//    second stage. With 8-bit output a run
//    leaves the image before its colour stage in its first w x h x spp bytes
//    (the output's first bytes as they are), and a run with slot 19
//    (runMode) = 1 copies those bytes back and redoes only the colour stage.
//  - settings: one MethodParams block that the engine rewrites (the Interior
//    slots, the collapse gain of slot 8): callers hand it a private copy.
//  - indexFixedExpo / ghostMask: one entry per mask plane (at least n), -1
//    for none; entry 0 >= 0 with a mask forces the named photos where the
//    mask is set. Without a mask (null) there is no override, whatever the
//    entries say.
//
// Threads: the engine runs on the calling thread; the weights, the pyramid
// passes and the colour stage split rows over up to nbProc threads (at most
// 32) created and joined within the call; images of fewer than 512 x 512
// pixels run on the calling thread alone (starting threads for their short
// passes cost more than the passes). The bytes do not depend on the
// thread count. Two runs may go on at once (preview and thumbnails) on their
// own buffers and settings copies.
//
// Progress: through report_progress on the calling thread, after the
// weights (0.3 Natural, 0.12 Interior) and after each photo's blend (up to
// 0.8 Natural, 0.32 Interior), then for Interior its second stage's (0.4 to
// 0.98); the answer is not looked at.
//
// Codes: 1 on success. -1 a bad argument (n < 1, null settings, photos or
// output, sizes below 1, rowOut below w x spp, a misaligned 16-bit buffer, a
// non-zero work area size), -2 photo or output depth other than 8 or 16 or
// weight depth other than 8 or 16, -16 pyramid depth other than 16, -4 out
// of memory; any negative code of the weights, the blend, the collapse or
// the colour stage is passed up. A failure found before the blend starts
// (arguments, allocations, the weights) leaves output, kept buffer and
// settings untouched; a later one (the collapse's or the colour stage's
// tables) leaves the output undefined, but never reports it as finished.
#pragma once

#include "fusion/fusion_settings.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <cstdint>

namespace tv {

// Levels of the fusion pyramids: floor(log2(min(w, h))) - 1 (the log taken
// as pyramid_log2_levels does), at least 0. 1000 x 667 gives 8. With 0 the
// blend is a per-pixel weighted average and the collapse writes level 0.
int32_t fusion_level_count(int32_t w, int32_t h);

// Bytes the output buffer of exposure_fusion must hold: the larger of the
// 16-bit photo pyramid (spp x pyramid_buffer_size(w, h) x 2) and the image
// (rowOut x h x bpsOut/8). 0 for a geometry the engine refuses.
uint64_t exposure_fusion_output_bytes(const ImageDesc& desc);

// Bytes a work area would need for one run, with P = pyramid_buffer_size(w,
// h): type 1 ("Fusion/Natural") spp x P x pyramidBits/8 + (P + w x h x (n -
// 1)) x weightBits/8; type 2 ("Fusion/Interior") the larger of that and spp
// x P x pyramidBits/8 + 4 P + 2 spp (w x h + 4 P). Returns 1 and writes
// *outSize; -1 for another type, a null outSize, n < 1 or negative sizes
// (nothing written).
int32_t fusion_memory_estimate(int32_t type, int32_t n, int32_t weightBits, int32_t pyramidBits, uint64_t* outSize,
                               ImageDesc desc);

// One run of "Fusion/Natural" or "Fusion/Interior" (slot 9 exactly 1).
// Interior first rewrites the settings: slot 1 = slot 2 x (0.4 when slot 2 >
// 0, else 0.8), slot 2 = 0, slot 10 = 5.625, slot 0 = 0 and slot 18 = 1;
// after the blend slot 1 gets its entry value back (slot 2 stays 0).
// Interior then collapses its stage one packed (w x spp a row, R, G, B),
// lays it beside the lifted darkest photo as two 8-bit layers over the first
// photos (a buffer of its own when one 8-bit photo
// cannot hold them) and runs interior_second_stage (interior_stage.h) with
// the result pyramid's memory as its scratch; a negative code of the second
// stage is the run's. Interior refuses bgrOrder (-1) and spp other than 3
// (-2). Settings that are not finite or lie outside the method's render
// ranges (check_render_settings) are refused with kSettingsNotRenderable
// (-9) before anything is written.
// The colour stage is final_color_pass with colour space 0, the method code
// and the region map (null in every call: a map needs the further settings
// blocks behind the first).
int32_t exposure_fusion(progress_callback progress,     // may be null
                        MethodParams* settings,         // rewritten, see above
                        const uint8_t* regionMap,       // null in every call
                        int32_t n,                      // photos, at least 1
                        int32_t weightBits,             // 8 or 16 (16 in every call)
                        int32_t pyramidBits,            // 16
                        double unused,                  // callers pass 0
                        optimParam options,             // nbProc = threads; no temporary files
                        ImageDesc desc,                 // iMax, jMax, spp, bpsIn, bpsOut, rowOut, bgrOrder
                        int32_t wrap,                   // non-zero: left and right borders joined
                        int64_t reserved,               // 0
                        unsigned char* keptBuffer,      // null or 2 x w x h x spp bytes
                        unsigned char* photos,          // the n photos
                        const int32_t* indexFixedExpo,  // null or one entry per mask plane
                        const unsigned char* ghostMask, // null: no override
                        uint64_t workSize,              // 0: the engine allocates its scratch
                        unsigned char* output);         // exposure_fusion_output_bytes(desc)

// The signature of exposure_fusion, for callers that take the engine as a
// parameter (the Fusion front's tests hand it a stand-in).
using ExposureFusionFn = int32_t (*)(progress_callback, MethodParams*, const uint8_t*, int32_t, int32_t, int32_t,
                                     double, optimParam, ImageDesc, int32_t, int64_t, unsigned char*, unsigned char*,
                                     const int32_t*, const unsigned char*, uint64_t, unsigned char*);

// ---------------------------------------------------------------------------
// The lifted photo of the Interior second stage.

// Gamma of the lifted photo from DepthHighlights (slot 0 as it arrives):
// max(s0 x (0.1 when s0 > 0, else 0.05) + 1.2, 0.5) in double precision:
// -20 gives 0.5, 30 gives 4.2.
double interior_lift_gamma(float depthHighlights);

// The 99.99 % point of a photo's luminance: the histogram of (51 first +
// 179 middle + 25 last) >> 8 over the w x h pixels of an 8-bit photo (spp
// samples a pixel), and the first bin at which the running count exceeds
// trunc(double(float(w) x float(h)) x 0.9999); 256 when none does (an empty
// image).
int32_t interior_lift_point(int32_t w, int32_t h, int32_t spp, const uint8_t* photo8);

// The stretching table of the lifted photo: with s = float(255 / min(c,
// 255)), t[i] = min(255, trunc(float(pow(double(float(i x s)) x
// 0.00392156862745098, g) x 255) + 0.5)); an entry that is not a finite
// number is 0 (c = 0 makes every entry 0). Returns 256.
int32_t interior_lift_table(int32_t c, double g, uint8_t* table);

// The two 8-bit layers of the second stage, 2 x w x h x spp bytes: layer 0
// the blended image (packed rows of w x spp samples at blendedBits; 16-bit
// samples give their high byte), layer 1 photo `darkest` of the photos
// (bits 8 or 16, high byte) stretched by interior_lift_table at its lift
// point with gamma g. The darkest photo goes through `scratch` (w x h x spp
// bytes) first, so `layers` may be the start of the photos buffer itself
// when that holds at least 2 x w x h x spp bytes. Returns h; -1 for a bad
// argument (nothing written).
int32_t interior_layers(int32_t w, int32_t h, int32_t spp, int32_t blendedBits, const void* blended, int32_t bits,
                        const void* photos, int32_t darkest, double g, uint8_t* scratch, uint8_t* layers);

} // namespace tv
