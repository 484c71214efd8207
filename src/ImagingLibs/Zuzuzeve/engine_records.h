// Records every image routine of the engine is written against: the image
// descriptor and run options (both passed by value), the progress callback and
// its one invoker, and the RGBE exponent table.
//
// Contract for the whole engine:
//  - Buffers handed to a routine belong to the caller; routines allocate only
//    scratch memory and free it before they return.
//  - Routines run on the calling thread; those that split work over threads
//    create and join them within the call (parallel_for.h).
//  - Progress is reported only through report_progress(), on the calling thread.
//  - Return codes: 1 or a count for success; -1 cannot open or bad argument,
//    -2 unsupported layout or bit depth or short write, -3 seek or read failure,
//    -4 out of memory, -5 unsupported bit-depth pair.
//
// The field order of ImageDesc and optimParam is shared by every area of the
// engine: never reorder them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace tv {

struct ImageDesc {
    int32_t iMax;      // width in pixels
    int32_t jMax;      // height in rows
    int32_t spp;       // samples per pixel of interleaved integer buffers
    int32_t bpsIn;     // 8 or 16: interleaved unsigned samples; 32: RgbePlanarRows
    int32_t bpsOut;    // 8 or 16
    int32_t rowIn;     // input row length in samples (unused for 32-bit input)
    int32_t rowOut;    // output row length in samples
    int32_t bgrOrder;  // non-zero: B, G, R in input and output
    int32_t outLayout; // 0 interleaved; 3 three planes R, G, B
    int32_t srcFormat; // 0: input is what bpsIn says
};
static_assert(sizeof(ImageDesc) == 40, "ImageDesc is ten 32-bit integers");

// A view of n photos of one size packed one after another, as the merge,
// fusion and alignment routines take them: width x height pixels of spp
// interleaved unsigned samples of `bits` bits (8 or 16) each, photo k
// starting k x width x height x spp samples in. Entries build it from their
// flat arguments and check it as those arguments; kernels are handed it
// whole instead of six arguments that always travel together.
struct PhotoStack {
    int32_t n = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t spp = 0;
    int32_t bits = 0;
    const void* photos = nullptr;
};

// The full size of the photo an image shows. One photo is rendered at many
// sizes (the preset thumbnail, every Step 2 zoom level and its draft, the
// full-size render Process makes), and a choice that must look the same at
// all of them is made on this size, never on the size of the image at hand:
// the Details Enhancer's 360-degree wrap mode (its top row meets at the pole
// only when the photo is 2:1 to a pixel, which a reduced copy may be while the
// photo is not, or the other way round) and the Daza Zuzuzeve's grid budget
// (the widening of its bilateral grid). Both sides 0: the image is the photo.
struct PhotoSize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const PhotoSize&) const = default;
};

struct optimParam {
    int32_t nbProc;        // worker threads, at least 1 (at most 32)
    int32_t useTempFiles;  // non-zero: out-of-core paths through the temp files
    const char* sourceFile; // Radiance file read when no input buffer is given
    const char* tempPath0;
    const char* tempPath1;
    const char* tempPath2;
    const char* tempPath3;
    const char* tempPath4;
    const char* tempPath5;
    int32_t passMode;      // 0 one pass, 1 reuse kept statistics, 9 statistics only
    PhotoSize photo;       // the photo this image shows; 0 x 0 (the default): the image itself
};

// The size a render's photo-wide choices are made on: opt.photo when both
// its sides are above 0, else the image's own iMax x jMax.
PhotoSize photo_size_of(const ImageDesc& desc, const optimParam& opt);

// fraction: share of the work done, 0 to 1. The callback may store a non-zero
// value through cancel to ask the routine to stop; it must not keep the pointer.
using progress_callback = void (*)(int* cancel, float fraction);

// iMax 0, jMax 0, spp 3, bpsIn 8, bpsOut 8, everything else 0.
void init_image_desc(ImageDesc* desc);
// Every field zero, every path null.
void init_optim_param(optimParam* param);

// The only way engine routines call a progress_callback. Returns 1 to go on,
// 0 when the callback asked to cancel during this call. A null callback means
// go on and is not called.
int report_progress(progress_callback cb, float fraction);

// table[i] = float(2^(i + offset - 128)), computed exactly in double first.
// With offset -8 entry 0 is the denormal 2^-136. Returns 256.
int fill_rgbe_exponent_table(float* table, int offset);

// Product of non-negative sizes as a size_t, or nothing when a factor is
// negative or the product overflows. Byte counts of whole photo stacks
// (w x h x samples x photos x bytes) go through this so a 60 MP five-photo
// stack can never wrap a 32-bit product.
std::optional<size_t> checked_size_product(std::initializer_list<int64_t> factors);

} // namespace tv
