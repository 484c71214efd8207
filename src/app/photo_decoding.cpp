/*
 * Reduces decoded bitmaps to packed 8-bit grey or RGB photos, turns such photos by a quarter and
 * sizes the first thumbnail. The owning overload of reduce_bitmap_to_8bit hands over the bytes of
 * a bitmap already in the target layout and passes the others to the copying overload. The
 * functions share no state. A refused input gives an empty result or false, so callers must test
 * for it.
 */
#include "app/photo_decoding.h"

#include "imageio/imageio.h"

#include <cstring>

namespace tv {

std::optional<DecodedPhoto> reduce_bitmap_to_8bit(const BitmapRep& rep, bool isJpeg)
{
    const int w = rep.width, h = rep.height, b = rep.bitsPerSample;
    int s = rep.samplesPerPixel;
    // Depths other than 8 and 16 would divide the row stride by zero (1, 2
    // and 4 bits) or come back black: refuse them.
    if (w <= 0 || h <= 0 || (b != 8 && b != 16) || s <= 0)
        return std::nullopt;
    const BitmapAlpha a = rep.alpha;
    const bool alphaInfo = a == BitmapAlpha::PremultipliedLast || a == BitmapAlpha::PremultipliedFirst ||
                           a == BitmapAlpha::Last || a == BitmapAlpha::First;
    // An extra channel is announced by the alpha information or by pixels
    // wider than their samples. Rows padded at their end alone are not an
    // extra channel: they only lengthen the row stride.
    const bool extra = alphaInfo || rep.bitsPerPixel > s * b;
    bool extraFirst = false;
    if (extra) {
        // From here s counts the extra channel too: RGB held as 3 samples in 32 bits becomes 4,
        // while 2 and 4 are taken to include it already. outSpp then drops it, leaving 1 or 3.
        if (s != 2 && s != 4)
            s += 1;
        extraFirst = !(a == BitmapAlpha::PremultipliedLast || a == BitmapAlpha::Last || a == BitmapAlpha::SkipLast);
    }
    const int outSpp = (s == 3 || s == 4) ? 3 : (s == 1 || s == 2) ? 1 : 0;
    if (outSpp == 0)
        return std::nullopt;
    const int bytesPerSample = b / 8;
    // Both strides count samples, not bytes: a 16-bit row of 6000 bytes has a rowStride of 3000,
    // room for 1000 RGB pixels.
    const int64_t pixelStride = isJpeg ? rep.bitsPerPixel / 8 / bytesPerSample : s;
    const int64_t rowStride = static_cast<int64_t>(rep.bytesPerRow) / bytesPerSample;
    const int first = extra && extraFirst ? 1 : 0;
    // The copy loops check no bounds and depend on this test: the kept samples must lie within a
    // pixel, w pixels within a row and h rows within the bytes.
    if (pixelStride < first + outSpp || rowStride < pixelStride * w ||
        static_cast<uint64_t>(rowStride) * static_cast<uint64_t>(h) * bytesPerSample > rep.bytes.size())
        return std::nullopt;
    const auto total = checked_size_product({w, h, outSpp});
    if (!total)
        return std::nullopt;
    auto out = std::make_shared<Bytes>();
    try {
        out->resize(*total);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    uint8_t* dst = out->data();
    for (int y = 0; y < h; ++y) {
        if (b == 8) {
            const uint8_t* row = rep.bytes.data() + y * rowStride;
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = row + x * pixelStride + first;
                for (int c = 0; c < outSpp; ++c)
                    *dst++ = p[c];
            }
        } else {
            const uint8_t* row = rep.bytes.data() + y * rowStride * 2;
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = row + (x * pixelStride + first) * 2;
                for (int c = 0; c < outSpp; ++c) {
                    uint16_t v;
                    // p may be unaligned for a uint16_t, hence memcpy. The sample is read in the
                    // machine's byte order and truncated, not rounded: 0x12FF becomes 0x12.
                    std::memcpy(&v, p + 2 * c, 2);
                    *dst++ = static_cast<uint8_t>(v >> 8);
                }
            }
        }
    }
    DecodedPhoto photo;
    photo.wImage = w;
    photo.hImage = h;
    photo.sppImage = outSpp;
    photo.bpsImage = 8;
    photo.imageBufData = std::move(out);
    if (!rep.iccProfile.empty())
        photo.colorSyncProfileData = rep.iccProfile;
    return photo;
}

std::optional<DecodedPhoto> reduce_bitmap_to_8bit(std::unique_ptr<BitmapRep> rep, bool isJpeg)
{
    if (!rep)
        return std::nullopt;
    const int s = rep->samplesPerPixel;
    // Packed means the copying overload would reproduce the bytes exactly. Row padding, an extra
    // channel or even surplus bytes at the end send the bitmap there instead.
    const bool packed = rep->bitsPerSample == 8 && (s == 1 || s == 3) && rep->alpha == BitmapAlpha::None &&
                        rep->bitsPerPixel == 8 * s && rep->width > 0 && rep->height > 0 &&
                        rep->bytesPerRow == static_cast<size_t>(rep->width) * s &&
                        rep->bytes.size() == rep->bytesPerRow * static_cast<size_t>(rep->height);
    if (!packed)
        return reduce_bitmap_to_8bit(*rep, isJpeg);
    DecodedPhoto photo;
    photo.wImage = rep->width;
    photo.hImage = rep->height;
    photo.sppImage = s;
    photo.bpsImage = 8;
    if (!rep->iccProfile.empty())
        photo.colorSyncProfileData = std::move(rep->iccProfile);
    photo.imageBufData = std::make_shared<const Bytes>(std::move(rep->bytes));
    return photo;
}

bool turn_quarter_8bit(int flip, int w, int h, int spp, const uint8_t* src, uint8_t* dst)
{
    if ((flip != 5 && flip != 6) || (spp != 1 && spp != 3) || w <= 0 || h <= 0)
        return false;
    // Flip 6 is Exif orientation 6 and flip 5 orientation 8; the copy steps
    // by the photo's own sample count, so a grey photo is not overrun.
    return copy_exif_oriented_8bit(flip == 6 ? 6 : 8, w, h, spp, src, dst) > 0;
}

Size first_thumbnail_size(int tw, int th, bool mustTurn)
{
    int W = mustTurn ? th : tw;
    int H = mustTurn ? tw : th;
    if (W >= H) {
        // Landscape and square sizes are limited by width alone: 240 x 180 becomes 180 x 135, and
        // 160 x 120 stays as it is.
        if (W > 180) {
            H = static_cast<int>(int64_t{H} * 180 / W);
            W = 180;
        }
    } else if (mustTurn) {
        // A portrait still to be turned gets height 120 even if it was smaller: 100 x 75 turns
        // into 75 x 100 and becomes 90 x 120.
        H = 120;
        W = static_cast<int>(int64_t{th} * 120 / tw);
    } else if (H > 120) {
        // W must be scaled before H is overwritten, as the ratio needs the old H.
        W = static_cast<int>(int64_t{W} * 120 / H);
        H = 120;
    }
    return {W, H};
}

} // namespace tv
