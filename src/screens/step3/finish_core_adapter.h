// Where the Step 3 window meets the Step 3 core: the window's types (Qt
// rectangles in view points, origin bottom left; the applied crop; the size
// menu's items) turned into the core's calls and back. No rule of its own
// lives here.
#pragma once

#include "app/common/workflow_records.h"
#include "screens/step3/finish_controller.h"

#include <QPointF>
#include <QRectF>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tv {

// The four contrast values of a preset title (English), shadows first.
std::array<int, 4> contrast_preset_values(const char* presetTitle);

// The 8-bit preview copy of a final image (8-bit rows copied, 16-bit
// samples reduced to their high byte), height x rowLength bytes; nothing
// (and the log line) when the image is too short.
std::optional<Bytes> preview_copy_of(const Bytes& finalImage, int32_t w, int32_t h, int32_t spp, int32_t bits,
                                     int32_t rowLength);

struct FinishPassInput {
    int32_t width = 0, height = 0, samplesPerPixel = 3, bitsPerSample = 8, rowLength = 0;
    std::array<int, 4> contrast{}; // shadows, darks, lights, highlights as the sliders show them
    std::string sharpenTitle;      // the sharpening popup's title
    int32_t nThreads = 0;
};
// The finishing pass on a copy of `source`: `map` is used when it is there
// and built (and handed back) when it is not. The kernel's result (> 0
// done); `out` is filled only on success.
int run_finish_pass(const Bytes& source, const FinishPassInput& in, SharedBytes& map, Bytes& out);

// The crop area code of a point for a rectangle in a view of viewW x viewH.
int32_t crop_area_code(const QRectF& rect, const QPointF& point, double viewW, double viewH);
// The rectangle the current drag gives (see NYXImageView) and the area code
// it leaves (a fixed ratio turns an edge into a corner).
struct DragState {
    std::optional<QRectF> rect; // the rectangle so far (none: a new one)
    QPointF anchor, current, previous;
    int32_t areaType = 0;
    float ratio = 0.0f;
    double viewW = 0.0, viewH = 0.0;
};
QRectF dragged_crop_rect(DragState& state);
// A rectangle refitted to a ratio newly turned on.
QRectF refit_crop_rect(const QRectF& rect, float ratio, double viewH);
// The view rectangle as image pixels (origin top left) at a zoom.
AppliedCrop view_rect_to_image(const QRectF& rect, double viewH, float zoom, int32_t imageW, int32_t imageH);
// Copies the crop out of an image; false (out untouched) when it cannot.
bool crop_bytes(const Bytes& src, int32_t w, int32_t h, int32_t spp, int32_t rowLength, int32_t bits,
                const AppliedCrop& crop, Bytes& out);

struct SaveSizeItem {
    std::string title; // "Full Size (4000 x 3000)"
    int32_t width = 0, height = 0;
};
// The size menu for an image: Full, Half and the Low-res items that fit.
std::vector<SaveSizeItem> save_size_items(int32_t w, int32_t h);

// The typed path with the extension of the chosen format: ".tif" for
// "TIFF...", ".jpg" for "JPEG"; an image extension already typed is dropped
// first ("x.jpg" stays "x.jpg", never "x.jpg.jpg").
std::string path_with_save_extension(const std::string& typed, const std::string& formatTitle);

} // namespace tv
