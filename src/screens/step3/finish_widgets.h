// Small helpers the parts of the Step 3 window share: the preset menus'
// index rule, the zoom slider's scale, the crop button's picture and the
// image made from the finished bytes.
#pragma once

#include "app/common/saving_with_metadata.h"
#include "app/common/workflow_records.h"

#include <QIcon>
#include <QImage>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {

// A preset menu holds "None", a separator, then the other presets of its
// table: the table entry of a menu index (-1 for the separator or an
// appended item), so that localised titles never need comparing.
inline int preset_for_popup_index(int index, size_t presetCount)
{
    if (index == 0)
        return 0;
    if (index >= 2 && static_cast<size_t>(index - 1) < presetCount)
        return index - 1;
    return -1;
}

// The menu index of a table entry: the inverse of preset_for_popup_index.
inline int popup_index_for_preset(int preset) { return preset == 0 ? 0 : preset + 1; }

inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline QString loc(const char* key) { return QString::fromStdString(localized_string(key)); }

// The zoom slider counts hundredths of a percent, so that the fit zoom
// (45.67 %) is its exact double-click value.
inline constexpr int kZoomSliderScale = 100;

// The crop button's picture: a crop mark, light when the tool is on.
QIcon crop_tool_icon(bool selected);

// The w x h image of 8-bit rows of `row` samples (1 or 3 samples a pixel),
// in the colour space of the profile when it has one; null when the bytes
// do not hold it.
QImage image_of(const Bytes& src, int32_t w, int32_t h, int32_t spp, int32_t row, const SharedBytes& profile);

} // namespace tv
