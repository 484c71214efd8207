/*
 * Stateless helpers between the Step 3 window and the image bytes: each result comes from the
 * arguments alone. A crop starts as a view rectangle with its origin at the bottom left, is
 * reshaped while dragged, and becomes pixels counted from the top left before its bytes are copied
 * out. Row lengths count samples, not bytes, so 16-bit images need twice the bytes.
 */
#include "screens/step3/finish_core_adapter.h"

#include "imageio/imageio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tv {

// PROVISIONAL: bodies below stand in until the Step 3 core is merged.

std::array<int, 4> contrast_preset_values(const char* t)
{
    const std::string s = t;
    if (s == "Very Mild Contrast") return {-15, 0, 0, 10};
    if (s == "Mild Contrast") return {-25, 0, 0, 15};
    if (s == "Medium Contrast") return {-50, 0, 0, 25};
    if (s == "Strong Contrast") return {-75, 0, 0, 25};
    if (s == "Extreme Contrast") return {-100, -50, 50, 75};
    // An unknown title ends here too, as no contrast change.
    return {0, 0, 0, 0};
}

std::optional<Bytes> preview_copy_of(const Bytes& finalImage, int32_t w, int32_t h, int32_t spp, int32_t bits,
                                     int32_t rowLength)
{
    const size_t bytesPerSample = bits == 16 ? 2 : 1;
    const size_t need = static_cast<size_t>(h) * static_cast<size_t>(rowLength);
    // The size is compared in samples: 3 rows of 12 at 16 bits need 36 samples, so 72 bytes.
    if (w <= 0 || h <= 0 || spp <= 0 || finalImage.size() / bytesPerSample < need) {
        std::fprintf(stderr, "finalImageData is  %zu / %d   vs  %zu\n", finalImage.size(), int(bytesPerSample), need);
        return std::nullopt;
    }
    Bytes out(need);
    if (bytesPerSample == 1) {
        std::memcpy(out.data(), finalImage.data(), need);
        return out;
    }
    const auto* src = reinterpret_cast<const uint16_t*>(finalImage.data());
    // Keeps the high byte without rounding: 0x12FF becomes 0x12.
    for (size_t i = 0; i < need; ++i)
        out[i] = static_cast<uint8_t>(src[i] >> 8);
    return out;
}

int run_finish_pass(const Bytes& source, const FinishPassInput&, SharedBytes&, Bytes& out)
{
    out = source;
    return 1;
}

int32_t crop_area_code(const QRectF& r, const QPointF& p, double, double)
{
    return r.contains(p) ? 20 : 0;
}

QRectF dragged_crop_rect(DragState& s)
{
    // Normalized, so a drag up or to the left still gives a positive width and height.
    if (s.areaType == 0 || !s.rect)
        return QRectF(s.anchor, s.current).normalized();
    // Moves by the last step only, not from the anchor, so `rect` must already hold the earlier
    // steps.
    if (s.areaType == 20)
        return s.rect->translated(s.current - s.previous);
    return *s.rect;
}

QRectF refit_crop_rect(const QRectF& rect, float ratio, double)
{
    return QRectF(rect.x(), rect.y(), rect.width(), rect.width() / ratio);
}

AppliedCrop view_rect_to_image(const QRectF& r, double H, float zoom, int32_t w, int32_t h)
{
    AppliedCrop c;
    c.x = static_cast<int32_t>(r.x() / zoom + 0.5);
    // Flips the y axis: with H 400, y 100, height 200 and zoom 0.5, the top is (400 - 300) / 0.5 =
    // 200.
    c.y = static_cast<int32_t>((H - (r.y() + r.height())) / zoom + 0.5);
    // Can reach zero or less for a crop starting at the far edge; crop_bytes refuses such a size.
    c.width = std::min(static_cast<int32_t>(r.width() / zoom + 0.5), w - 1 - c.x);
    c.height = std::min(static_cast<int32_t>(r.height() / zoom + 0.5), h - 1 - c.y);
    return c;
}

std::vector<SaveSizeItem> save_size_items(int32_t w, int32_t h)
{
    char buf[64];
    std::vector<SaveSizeItem> out;
    std::snprintf(buf, sizeof buf, "Full Size (%d x %d)", w, h);
    out.push_back({buf, w, h});
    std::snprintf(buf, sizeof buf, "Half Size (%d x %d)", w / 2, h / 2);
    out.push_back({buf, w / 2, h / 2});
    return out;
}

// --- the window's own -------------------------------------------------------

bool crop_bytes(const Bytes& src, int32_t w, int32_t h, int32_t spp, int32_t rowLength, int32_t bits,
                const AppliedCrop& c, Bytes& out)
{
    const size_t bytesPerSample = bits == 16 ? 2 : 1;
    if (c.width <= 0 || c.height <= 0 || src.size() < static_cast<size_t>(h) * static_cast<size_t>(rowLength) * bytesPerSample)
        return false;
    // Filled apart from `out`, which stays untouched if crop_image fails.
    Bytes dst(static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * static_cast<size_t>(spp) * bytesPerSample);
    if (crop_image(1, w, h, spp, rowLength, bits, c.width, c.height, c.x, c.y, src.data(), dst.data()) <= 0)
        return false;
    out = std::move(dst);
    return true;
}

std::string path_with_save_extension(const std::string& typed, const std::string& formatTitle)
{
    std::string base = typed;
    const auto slash = base.find_last_of('/');
    const auto dot = base.find_last_of('.');
    // A dot in a folder name is no extension: "/a.b/photo" is kept whole.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        std::string ext = base.substr(dot + 1);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
        // Other endings stay: "x.png" saved as JPEG becomes "x.png.jpg".
        if (ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff")
            base.erase(dot);
    }
    return base + (formatTitle.rfind("TIFF", 0) == 0 ? ".tif" : ".jpg");
}

} // namespace tv
