/*
 * Copies pixels into a new buffer while turning, mirroring or cutting them, without changing
 * sample values except where a stack of 16-bit crops is narrowed to bytes. Each public routine
 * checks its arguments first, then picks a helper by sample format, so the helpers do no checks of
 * their own. They walk the destination in row order and work out which source pixel belongs there,
 * which leaves the destination tightly packed. Nothing is allocated and no state is kept between
 * calls: the caller supplies a destination large enough for the result.
 */
#include "imageio/kernels/rotate_crop.h"

#include <cstddef>
#include <cstdint>

namespace tv {

namespace {

// Source pixel of destination (x', y') for each angle, as (x, y).
struct Mapping {
    // Width and height are the source's; the destination's are these two swapped.
    int32_t angle, srcWidth, srcHeight;
    void source_of(int32_t xd, int32_t yd, int32_t* xs, int32_t* ys) const
    {
        // With a 4 x 3 source and angle 90, destination (0, 0) reads source (0, 2), the
        // bottom-left pixel, so the picture turns clockwise. Angle 270 starts from the top-right
        // pixel (3, 0) instead. The last branch serves -90 and is a plain transpose with no
        // mirroring, so it gives a different picture from 270.
        if (angle == 90) {
            *xs = yd;
            *ys = srcHeight - 1 - xd;
        } else if (angle == 270) {
            *xs = srcWidth - 1 - yd;
            *ys = xd;
        } else {
            *xs = yd;
            *ys = xd;
        }
    }
};

// Source rows are taken as srcWidth x spp samples with no padding, since no row length is passed
// in. The buffers must not overlap, because destination order would overwrite source pixels still
// to be read.
template <typename T>
void rotate_interleaved(const Mapping& m, int32_t spp, const T* src, T* dst)
{
    // Three samples are carried per pixel: first, middle and last. For spp 3 these are 0, 1, 2;
    // for spp 1 all three are sample 0, harmlessly copied three times; for spp 4 they are 0, 1 and
    // 3, and destination sample 2 keeps whatever it held.
    const int64_t c1 = (spp - 1) / 2;
    const int64_t c2 = spp - 1;
    const int32_t dstWidth = m.srcHeight;
    const int32_t dstHeight = m.srcWidth;
    for (int32_t yd = 0; yd < dstHeight; ++yd) {
        T* out = dst + static_cast<int64_t>(yd) * dstWidth * spp;
        for (int32_t xd = 0; xd < dstWidth; ++xd, out += spp) {
            int32_t xs = 0, ys = 0;
            m.source_of(xd, yd, &xs, &ys);
            const T* in = src + (static_cast<int64_t>(ys) * m.srcWidth + xs) * spp;
            out[0] = in[0];
            out[c1] = in[c1];
            out[c2] = in[c2];
        }
    }
}

// A row holds four byte planes one after another, so a pixel's four bytes lie a full row width
// apart: sw apart in the source but dw apart in the destination, as the width changes with the
// turn.
void rotate_rgbe(const Mapping& m, const unsigned char* src, unsigned char* dst)
{
    const int64_t sw = m.srcWidth;
    const int64_t dw = m.srcHeight;
    for (int32_t yd = 0; yd < m.srcWidth; ++yd) {
        unsigned char* out = dst + yd * 4 * dw;
        for (int32_t xd = 0; xd < m.srcHeight; ++xd) {
            int32_t xs = 0, ys = 0;
            m.source_of(xd, yd, &xs, &ys);
            const unsigned char* in = src + ys * 4 * sw + xs;
            for (int k = 0; k < 4; ++k)
                out[k * dw + xd] = in[k * sw];
        }
    }
}

template <typename In>
void crop_interleaved(const In* src, int64_t srcRowLength, int32_t spp, int32_t cropWidth,
                      int32_t cropHeight, int32_t cropX, int32_t cropY, In* dst)
{
    // Same choice of first, middle and last sample as in rotate_interleaved.
    const int64_t c1 = (spp - 1) / 2;
    const int64_t c2 = spp - 1;
    for (int32_t r = 0; r < cropHeight; ++r) {
        // srcRowLength counts samples, not bytes, so pointer arithmetic on In scales it for 16-bit
        // data; any padding at the row's end is skipped here and not reproduced in the
        // destination.
        const In* in = src + (static_cast<int64_t>(cropY) + r) * srcRowLength +
                       static_cast<int64_t>(cropX) * spp;
        In* out = dst + static_cast<int64_t>(r) * cropWidth * spp;
        for (int32_t c = 0; c < cropWidth; ++c, in += spp, out += spp) {
            out[0] = in[0];
            out[c1] = in[c1];
            out[c2] = in[c2];
        }
    }
}

// One image of a stack, narrowed to 8 bits (a 16-bit sample gives its high byte).
template <typename In>
void crop_to_bytes(const In* src, int64_t srcRowLength, int32_t spp, int32_t cropWidth,
                   int32_t cropHeight, int32_t cropX, int32_t cropY, unsigned char* dst)
{
    // A 16-bit 0xABCD becomes 0xAB, cut off without rounding; 8-bit samples pass through with a
    // shift of 0.
    constexpr int kShift = sizeof(In) == 2 ? 8 : 0;
    const int64_t c1 = (spp - 1) / 2;
    const int64_t c2 = spp - 1;
    for (int32_t r = 0; r < cropHeight; ++r) {
        const In* in = src + (static_cast<int64_t>(cropY) + r) * srcRowLength +
                       static_cast<int64_t>(cropX) * spp;
        unsigned char* out = dst + static_cast<int64_t>(r) * cropWidth * spp;
        for (int32_t c = 0; c < cropWidth; ++c, in += spp, out += spp) {
            out[0] = static_cast<unsigned char>(in[0] >> kShift);
            out[c1] = static_cast<unsigned char>(in[c1] >> kShift);
            out[c2] = static_cast<unsigned char>(in[c2] >> kShift);
        }
    }
}

void crop_rgbe(const unsigned char* src, int32_t srcWidth, int32_t cropWidth, int32_t cropHeight,
               int32_t cropX, int32_t cropY, unsigned char* dst)
{
    const int64_t sw = srcWidth;
    const int64_t cw = cropWidth;
    for (int32_t r = 0; r < cropHeight; ++r) {
        // cropX is added once, as a byte offset into the first plane; stepping by sw then reaches
        // the same column in the other planes.
        const unsigned char* in = src + (static_cast<int64_t>(cropY) + r) * 4 * sw + cropX;
        unsigned char* out = dst + static_cast<int64_t>(r) * 4 * cw;
        for (int k = 0; k < 4; ++k)
            for (int64_t c = 0; c < cw; ++c)
                out[k * cw + c] = in[k * sw + c];
    }
}

// Only set bits are written, by OR, so the destination must be zeroed beforehand or old bits
// survive in the result.
void crop_mask(const unsigned char* src, int32_t srcWidth, int32_t cropWidth, int32_t cropHeight,
               int32_t cropX, int32_t cropY, unsigned char* dst)
{
    for (int32_t r = 0; r < cropHeight; ++r) {
        for (int32_t c = 0; c < cropWidth; ++c) {
            // Bits are numbered through the whole mask, highest bit of a byte first, and rows are
            // not padded to a byte. With srcWidth 10, cropX 3 and cropY 1, the first pixel is bit
            // 13: byte 1, mask 0x80 >> 5 = 0x04.
            const int64_t s = (static_cast<int64_t>(cropY) + r) * srcWidth + cropX + c;
            if ((src[s >> 3] & (0x80u >> (s & 7))) == 0)
                continue;
            const int64_t d = static_cast<int64_t>(r) * cropWidth + c;
            dst[d >> 3] = static_cast<unsigned char>(dst[d >> 3] | (0x80u >> (d & 7)));
        }
    }
}

} // namespace

int32_t rotate_image_90(int32_t angle, int32_t srcWidth, int32_t srcHeight,
                        int32_t samplesPerPixel, int32_t sampleType, const void* src, void* dst)
{
    // Tested before the pointers, so an empty image returns 0 even with null buffers.
    if (srcWidth < 1 || srcHeight < 1)
        return 0;
    if (src == nullptr || dst == nullptr || (angle != 90 && angle != 270 && angle != -90))
        return -1;
    if ((sampleType == 8 || sampleType == 16) && samplesPerPixel < 1)
        return -1;
    const Mapping m{angle, srcWidth, srcHeight};
    switch (sampleType) {
    case 8:
        rotate_interleaved(m, samplesPerPixel, static_cast<const uint8_t*>(src),
                           static_cast<uint8_t*>(dst));
        break;
    case 16:
        rotate_interleaved(m, samplesPerPixel, static_cast<const uint16_t*>(src),
                           static_cast<uint16_t*>(dst));
        break;
    case 32:
        rotate_rgbe(m, static_cast<const unsigned char*>(src), static_cast<unsigned char*>(dst));
        break;
    default:
        return -1;
    }
    // The source width is the destination's height, that is, the number of rows written.
    return srcWidth;
}

namespace {

// Each orientation as three independent moves of the source: read it
// transposed (columns as rows), then mirror its columns and/or its rows.
struct ExifMoves {
    bool transpose, mirrorX, mirrorY;
};

// Indexed directly by orientation. The mirrors refer to source axes, so in a transposed entry
// mirrorY reverses the order along a destination row, and mirrorX the order of the rows.
constexpr ExifMoves kExifMoves[9] = {
    {false, false, false}, // 0: unused
    {false, false, false}, // 1
    {false, true, false},  // 2
    {false, true, true},   // 3
    {false, false, true},  // 4
    {true, false, false},  // 5
    {true, false, true},   // 6
    {true, true, true},    // 7
    {true, true, false},   // 8
};

// Spp is a template argument so that the inner sample loop has a fixed length. For orientation 6
// on a 4 x 3 image the step is -4 and row 0 starts at pixel 8, reading 8, 4, 0: the left column
// from the bottom up. Row 1 reads 9, 5, 1.
template <int Spp>
void copy_oriented_rows(const ExifMoves& m, int32_t width, int32_t height, const uint8_t* src, uint8_t* dst)
{
    const int32_t dstWidth = m.transpose ? height : width;
    const int32_t dstHeight = m.transpose ? width : height;
    // Along a destination row the source pixel index moves by a fixed step:
    // one pixel sideways, or one source row up or down when transposed.
    const int64_t w = width;
    int64_t step = 0;
    if (m.transpose)
        step = m.mirrorY ? -w : w;
    else
        step = m.mirrorX ? -1 : 1;
    for (int32_t yd = 0; yd < dstHeight; ++yd) {
        int64_t first = 0; // source pixel index of (0, yd)
        if (m.transpose) {
            const int64_t sx = m.mirrorX ? w - 1 - yd : yd;
            first = (m.mirrorY ? int64_t{height} - 1 : 0) * w + sx;
        } else {
            const int64_t sy = m.mirrorY ? int64_t{height} - 1 - yd : yd;
            first = sy * w + (m.mirrorX ? w - 1 : 0);
        }
        uint8_t* out = dst + static_cast<int64_t>(yd) * dstWidth * Spp;
        for (int32_t xd = 0; xd < dstWidth; ++xd, out += Spp) {
            const uint8_t* in = src + (first + xd * step) * Spp;
            for (int c = 0; c < Spp; ++c)
                out[c] = in[c];
        }
    }
}

} // namespace

int32_t copy_exif_oriented_8bit(int32_t orientation, int32_t width, int32_t height, int32_t samplesPerPixel,
                                const uint8_t* src, uint8_t* dst)
{
    if (orientation < 1 || orientation > 8 || (samplesPerPixel != 1 && samplesPerPixel != 3))
        return -1;
    if (width < 1 || height < 1)
        return 0;
    if (src == nullptr || dst == nullptr)
        return -1;
    // The range check above keeps this index within 1 to 8.
    const ExifMoves& m = kExifMoves[orientation];
    if (samplesPerPixel == 1)
        copy_oriented_rows<1>(m, width, height, src, dst);
    else
        copy_oriented_rows<3>(m, width, height, src, dst);
    return m.transpose ? width : height;
}

// Return values depend on the path: -1 for bad sizes, null buffers or a bad interleaved layout, -2
// for a rectangle outside the source, 0 for an unsupported format. On all of these nothing is
// written.
int32_t crop_image(int32_t imageCount, int32_t srcWidth, int32_t srcHeight, int32_t samplesPerPixel,
                   int32_t srcRowLength, int32_t bitsPerSample, int32_t cropWidth,
                   int32_t cropHeight, int32_t cropX, int32_t cropY, const void* src, void* dst)
{
    if (srcWidth < 5 || srcHeight < 5 || cropWidth < 5 || cropHeight < 5)
        return -1;
    if (cropX < 0 || cropY < 0 || cropX >= srcWidth || cropY >= srcHeight)
        return -2;
    // Only the origin used to be checked; a rectangle running past the right
    // or bottom edge read beyond the source, so it is refused the same way.
    if (int64_t{cropX} + cropWidth > srcWidth || int64_t{cropY} + cropHeight > srcHeight)
        return -2;
    if (src == nullptr || dst == nullptr)
        return -1;
    // Only interleaved data uses samplesPerPixel and srcRowLength; formats 32 and 1 derive their
    // layout from srcWidth alone.
    const bool interleaved = bitsPerSample == 8 || bitsPerSample == 16;
    if (interleaved &&
        (samplesPerPixel < 1 || int64_t{srcRowLength} < int64_t{srcWidth} * samplesPerPixel))
        return -1;

    // A stack is always delivered as 8-bit crops placed back to back, even from 16-bit input,
    // whereas a single image keeps its depth. A count below 2, zero included, takes the
    // single-image path.
    if (imageCount >= 2) {
        if (!interleaved)
            return 0;
        auto* out = static_cast<unsigned char*>(dst);
        // Counted in samples; it is added to a typed pointer, so the same figure serves both
        // depths. The images must follow one another without a gap.
        const int64_t imageSamples = int64_t{srcHeight} * srcRowLength;
        const int64_t cropBytes = int64_t{cropWidth} * cropHeight * samplesPerPixel;
        for (int32_t k = 0; k < imageCount; ++k, out += cropBytes) {
            if (bitsPerSample == 8)
                crop_to_bytes(static_cast<const uint8_t*>(src) + k * imageSamples, srcRowLength,
                              samplesPerPixel, cropWidth, cropHeight, cropX, cropY, out);
            else
                crop_to_bytes(static_cast<const uint16_t*>(src) + k * imageSamples, srcRowLength,
                              samplesPerPixel, cropWidth, cropHeight, cropX, cropY, out);
        }
        // This path reports the source row just past the rectangle, not the crop height returned
        // for a single image: cropY 10 and cropHeight 20 give 30.
        return cropY + cropHeight;
    }

    switch (bitsPerSample) {
    case 8:
        crop_interleaved(static_cast<const uint8_t*>(src), srcRowLength, samplesPerPixel, cropWidth,
                         cropHeight, cropX, cropY, static_cast<uint8_t*>(dst));
        break;
    case 16:
        crop_interleaved(static_cast<const uint16_t*>(src), srcRowLength, samplesPerPixel, cropWidth,
                         cropHeight, cropX, cropY, static_cast<uint16_t*>(dst));
        break;
    case 32:
        crop_rgbe(static_cast<const unsigned char*>(src), srcWidth, cropWidth, cropHeight, cropX,
                  cropY, static_cast<unsigned char*>(dst));
        break;
    case 1:
        crop_mask(static_cast<const unsigned char*>(src), srcWidth, cropWidth, cropHeight, cropX,
                  cropY, static_cast<unsigned char*>(dst));
        break;
    default:
        return 0;
    }
    return cropHeight;
}

bool is_not_code_12_or_13(int32_t code) { return code != 12 && code != 13; }

} // namespace tv
