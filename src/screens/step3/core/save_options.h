// The rules of the Step 3 save: the output sizes offered (full, half and up
// to three low-res sizes), the size handed to the workflow (SaveSizeInfo),
// the proposed file name ("<photo>_WxH.<ext>"), the save formats and their
// extensions, and the crop and size options remembered between sets
// (LastCropAndSavingSizeOptions). Plain C++ without state; the window and
// the save panel show what these functions decide.
#pragma once

#include "app/common/user_defaults.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// The output size handed to the workflow; no value means full size.
struct SaveSizeInfo {
    int32_t WidthForSaving = 0;
    int32_t HeightForSaving = 0;
    bool operator==(const SaveSizeInfo&) const = default;
};

// One item of the size menu. label: "Full Size", "Half Size" or "Low-res"
// (localise it for the title); the title reads "<label> (W x H)".
struct SaveSizeItem {
    enum class Kind { Full, Half, LowRes };
    Kind kind = Kind::Full;
    const char* label = "";
    int32_t width = 0;
    int32_t height = 0;
    // Labels compare by their text (one literal may sit at several addresses).
    bool operator==(const SaveSizeItem& o) const
    {
        return kind == o.kind && std::string_view(label) == std::string_view(o.label) && width == o.width &&
               height == o.height;
    }
};

inline constexpr const char* kFullSizeLabel = "Full Size";
inline constexpr const char* kHalfSizeLabel = "Half Size";
inline constexpr const char* kLowResLabel = "Low-res";

// "%@ (%d x %d)": the menu title of an item with its (localised) label.
std::string saveSizeTitle(std::string_view label, int32_t width, int32_t height);

// The three low-res sizes of an image, long sides 1280, 1024 and 800; the
// short side is the long side x (short / long) in single precision,
// truncated. A landscape image (height < width) takes the long side as its
// width, a portrait or square one as its height.
std::array<SaveSizeInfo, 3> loResWithAndHeight(int32_t width, int32_t height);

// The smallest side a reduced image can have: the resampler copies the last
// column and row from the ones before them, so it makes no side below 2.
inline constexpr int32_t kMinReducedSide = 2;

// Whether an image of width x height can be saved at W x H: both sides at
// least kMinReducedSide and neither larger than the image's.
bool saveSizeCanBeMade(int32_t width, int32_t height, int32_t W, int32_t H);

// The size menu of an image of width x height (after a crop: the crop's):
// Full, Half (integer halves), then the low-res sizes; Half and each low-res
// size only when it can be made (saveSizeCanBeMade). A small or elongated
// image may offer Full Size alone.
std::vector<SaveSizeItem> populateSaveSizeMenu(int32_t width, int32_t height);

// The item selected when the window opens: the stored SavingSizeType when it
// is above 0 and below the item count, else 0.
int32_t initialSaveSizeIndex(std::optional<int> stored, int32_t itemCount);

// The size for the selected item: none for Full Size (or a size of 0 or
// less, or an index outside the menu), else its width and height.
std::optional<SaveSizeInfo> sizeForSaving(const std::vector<SaveSizeItem>& items, int32_t selectedIndex);

// The proposed path: photoPath without its extension, "_WxH" of the output
// size, then "." and the photo's extension (nothing when it has none). The
// extension is looked for in the file name only, never in the folders.
std::string proposedSavePath(const std::string& photoPath, int32_t width, int32_t height);

// The name the save panel proposes: the proposed path without its folder
// and extension.
std::string saveNameWithoutFolderOrExtension(const std::string& path);

// Save formats, in popup order, and their extensions.
inline constexpr std::array<const char*, 2> kSaveFormatTitles = {"TIFF 16-bit", "JPEG"};
inline constexpr int32_t kSaveFormatTiff = 0;
inline constexpr int32_t kSaveFormatJpeg = 1;

// ".tif" for a title starting "TIFF", ".jpg" for "JPEG", "" otherwise.
std::string extensionForFormatTitle(std::string_view title);

// The format preselected in the panel: the stored LastSaveFormat when it is
// an index of kSaveFormatTitles, else JPEG.
int32_t defaultSaveFormatIndex(std::optional<int> lastSaveFormat);

// The format to write for the name typed in the panel: a typed image
// extension names its format (.jpg or .jpeg JPEG, .tif or .tiff TIFF, in
// any case), whatever the panel's type filter says, so that the file's
// content always matches its extension; any other name keeps chosenIndex.
int32_t saveFormatForTypedPath(const std::string& typedPath, int32_t chosenIndex);

// The path to write for what the panel returned: an image extension the
// user typed (.jpg, .jpeg, .tif, .tiff in any case) is dropped, then the
// chosen format's extension is appended ("x.jpg" + JPEG -> "x.jpg", never
// "x.jpg.jpg").
std::string savePathWithExtension(const std::string& chosenPath, int32_t formatIndex);

// The replace question for an existing file: title with the file name,
// message with the name of the folder that holds it.
std::string replaceFileTitle(const std::string& path);
std::string replaceFileMessage(const std::string& path);

// LastCropAndSavingSizeOptions: {CropWithRatioOriginalState, SavingSizeType}.
inline constexpr const char* kLastCropAndSavingSizeOptions = "LastCropAndSavingSizeOptions";
inline constexpr const char* kCropWithRatioOriginalState = "CropWithRatioOriginalState";
inline constexpr const char* kSavingSizeType = "SavingSizeType";

struct LastCropAndSavingSizeOptions {
    bool cropWithRatioOriginalState = true; // on when the dictionary or the entry is missing
    std::optional<int> savingSizeType;      // none when missing
};

LastCropAndSavingSizeOptions readLastCropAndSavingSizeOptions(const UserDefaults& defaults);
// Written when the user saves (and synchronised).
void writeLastCropAndSavingSizeOptions(UserDefaults& defaults, bool cropWithRatio, int32_t savingSizeType);

} // namespace tv
