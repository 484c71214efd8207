/*
 * Works out the sizes, names, formats and messages for saving an image, and keeps the last crop
 * and size choices in the user defaults. Size choices go from the image's dimensions through a
 * filter into a menu, and a selected index is turned back into a target size. File names are
 * handled as plain strings: two helpers locate the name and its extension, and the path functions
 * build on them. An extension typed by the user can override the chosen format, so
 * saveFormatForTypedPath belongs before savePathWithExtension, which strips that extension.
 */
#include "screens/step3/core/save_options.h"

#include <cctype>
#include <cstdio>

namespace tv {

// Label "X" with 1280 and 853 gives "X (1280 x 853)". Two int32_t values of up to 11 characters
// each fit the buffer with room to spare.
std::string saveSizeTitle(std::string_view label, int32_t width, int32_t height)
{
    char size[48];
    std::snprintf(size, sizeof size, " (%d x %d)", static_cast<int>(width), static_cast<int>(height));
    return std::string(label) + size;
}

std::array<SaveSizeInfo, 3> loResWithAndHeight(int32_t width, int32_t height)
{
    static constexpr int32_t kLongSides[3] = {1280, 1024, 800};
    std::array<SaveSizeInfo, 3> sizes{};
    if (width <= 0 || height <= 0)
        return sizes;
    // A square image takes the portrait branch, with ratio 1 and two equal sides.
    const bool landscape = height < width;
    const float ratio = landscape ? static_cast<float>(height) / static_cast<float>(width)
                                  : static_cast<float>(width) / static_cast<float>(height);
    for (int k = 0; k < 3; ++k) {
        const int32_t longSide = kLongSides[k];
        // The short side is truncated: 6000 x 4000 has a ratio of about 0.667, giving 1280 x 853,
        // 1024 x 682 and 800 x 533.
        const auto shortSide = static_cast<int32_t>(static_cast<float>(longSide) * ratio);
        sizes[k] = landscape ? SaveSizeInfo{longSide, shortSide} : SaveSizeInfo{shortSide, longSide};
    }
    return sizes;
}

// Reduced sizes never enlarge the image, and both sides must reach the minimum, so a very narrow
// photo can lose entries because of its short side.
bool saveSizeCanBeMade(int32_t width, int32_t height, int32_t W, int32_t H)
{
    return W >= kMinReducedSide && H >= kMinReducedSide && W <= width && H <= height;
}

// The full size is added unconditionally, so index 0 exists for every image. Later positions
// depend on the photo: at 1000 x 800 the 1280 and 1024 entries are dropped for being larger than
// the image.
std::vector<SaveSizeItem> populateSaveSizeMenu(int32_t width, int32_t height)
{
    std::vector<SaveSizeItem> items;
    items.push_back({SaveSizeItem::Kind::Full, kFullSizeLabel, width, height});
    if (saveSizeCanBeMade(width, height, width / 2, height / 2))
        items.push_back({SaveSizeItem::Kind::Half, kHalfSizeLabel, width / 2, height / 2});
    for (const SaveSizeInfo& s : loResWithAndHeight(width, height))
        if (saveSizeCanBeMade(width, height, s.WidthForSaving, s.HeightForSaving))
            items.push_back({SaveSizeItem::Kind::LowRes, kLowResLabel, s.WidthForSaving, s.HeightForSaving});
    return items;
}

// A stored index may come from a photo with a longer menu. With 3 items a stored 4 falls back to
// 0, the full size.
int32_t initialSaveSizeIndex(std::optional<int> stored, int32_t itemCount)
{
    return stored && *stored > 0 && *stored < itemCount ? *stored : 0;
}

// An invalid index and the full size both give no value, so the caller cannot tell them apart.
std::optional<SaveSizeInfo> sizeForSaving(const std::vector<SaveSizeItem>& items, int32_t selectedIndex)
{
    if (selectedIndex < 0 || static_cast<size_t>(selectedIndex) >= items.size())
        return std::nullopt;
    const SaveSizeItem& item = items[static_cast<size_t>(selectedIndex)];
    if (item.kind == SaveSizeItem::Kind::Full || item.width <= 0 || item.height <= 0)
        return std::nullopt;
    return SaveSizeInfo{item.width, item.height};
}

namespace {

// Position of the file name in a path (after the last '/').
size_t name_start(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// Position of the extension's dot in the file name, npos when none (a name
// that only starts with a dot has no extension).
size_t extension_dot(const std::string& path)
{
    const size_t start = name_start(path);
    const size_t dot = path.rfind('.');
    // The comparison with start also rejects a dot in a folder name: in "/a.b/photo" the dot is at
    // 2 and the name starts at 5. For "photo." the dot is returned and the extension is empty.
    return dot == std::string::npos || dot <= start ? std::string::npos : dot;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

// "/p/img.jpg" at 1280 x 853 becomes "/p/img_1280x853.jpg". A trailing dot without an extension is
// dropped.
std::string proposedSavePath(const std::string& photoPath, int32_t width, int32_t height)
{
    const size_t dot = extension_dot(photoPath);
    const std::string stem = dot == std::string::npos ? photoPath : photoPath.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : photoPath.substr(dot + 1);
    char size[40];
    std::snprintf(size, sizeof size, "_%dx%d", static_cast<int>(width), static_cast<int>(height));
    return stem + size + (ext.empty() ? std::string() : "." + ext);
}

std::string saveNameWithoutFolderOrExtension(const std::string& path)
{
    const size_t start = name_start(path);
    const size_t dot = extension_dot(path);
    // Only the last extension goes, so "/p/img.tar.gz" gives "img.tar". The second argument is a
    // length, hence dot - start.
    return path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
}

std::string extensionForFormatTitle(std::string_view title)
{
    // Only the first four characters count, in upper case, so text may follow them in a title.
    // Shorter titles are fine, as substr clips the length.
    const std::string_view head = title.substr(0, 4);
    if (head == "TIFF")
        return ".tif";
    if (head == "JPEG")
        return ".jpg";
    return {};
}

// The stored index is range-checked before use, because savePathWithExtension indexes the titles
// with such a value.
int32_t defaultSaveFormatIndex(std::optional<int> lastSaveFormat)
{
    if (lastSaveFormat && *lastSaveFormat >= 0 && *lastSaveFormat < static_cast<int>(kSaveFormatTitles.size()))
        return *lastSaveFormat;
    return kSaveFormatJpeg;
}

namespace {

// The format a typed image extension names (.jpg, .jpeg, .tif, .tiff in any
// case), none for any other name.
std::optional<int32_t> typed_image_format(const std::string& path)
{
    const size_t dot = extension_dot(path);
    if (dot == std::string::npos)
        return std::nullopt;
    const std::string_view typed = std::string_view(path).substr(dot + 1);
    for (const char* jpeg : {"jpg", "jpeg"})
        if (equals_ignoring_case(typed, jpeg))
            return kSaveFormatJpeg;
    for (const char* tiff : {"tif", "tiff"})
        if (equals_ignoring_case(typed, tiff))
            return kSaveFormatTiff;
    return std::nullopt;
}

} // namespace

// A typed "a.TIF" selects TIFF even when another format was chosen; "a.v2" or a bare name keeps
// the chosen one.
int32_t saveFormatForTypedPath(const std::string& typedPath, int32_t chosenIndex)
{
    return typed_image_format(typedPath).value_or(chosenIndex);
}

std::string savePathWithExtension(const std::string& chosenPath, int32_t formatIndex)
{
    if (formatIndex < 0 || formatIndex >= static_cast<int32_t>(kSaveFormatTitles.size()))
        formatIndex = kSaveFormatJpeg;
    std::string path = chosenPath;
    // Only a known image extension is removed, so "photo.v2" keeps its ".v2" and the new extension
    // follows it. The test also ensures that erase gets a real position, since npos would throw.
    if (typed_image_format(path))
        path.erase(extension_dot(path));
    return path + extensionForFormatTitle(kSaveFormatTitles[static_cast<size_t>(formatIndex)]);
}

std::string replaceFileTitle(const std::string& path)
{
    return path.substr(name_start(path)) + " already exists. Do you want to replace it?";
}

std::string replaceFileMessage(const std::string& path)
{
    const size_t start = name_start(path);
    // The slash is left out, so "/photos/trip/img.jpg" gives "/photos/trip" and then "trip". A
    // file directly under the root, or a path without a slash, leaves the folder empty and is
    // shown as "/".
    std::string folder = start == 0 ? std::string() : path.substr(0, start - 1);
    folder = folder.substr(name_start(folder));
    if (folder.empty())
        folder = "/";
    return "A file or folder with the same name already exists in " + folder +
           ". Replacing it will overwrite its current contents.";
}

LastCropAndSavingSizeOptions readLastCropAndSavingSizeOptions(const UserDefaults& defaults)
{
    LastCropAndSavingSizeOptions options;
    // A missing entry leaves the struct's default in place, and any non-zero number reads as true.
    if (const std::optional<int> ratio =
            integerInDictionary(defaults, kLastCropAndSavingSizeOptions, kCropWithRatioOriginalState))
        options.cropWithRatioOriginalState = *ratio != 0;
    // The size choice is returned as stored, without a range check, and stays empty when nothing
    // was saved.
    options.savingSizeType = integerInDictionary(defaults, kLastCropAndSavingSizeOptions, kSavingSizeType);
    return options;
}

void writeLastCropAndSavingSizeOptions(UserDefaults& defaults, bool cropWithRatio, int32_t savingSizeType)
{
    // The flag is stored as 1 or 0, which the reader turns back into a bool.
    set_dictionary(defaults, kLastCropAndSavingSizeOptions,
                   {{kCropWithRatioOriginalState, cropWithRatio ? 1 : 0}, {kSavingSizeType, savingSizeType}});
    defaults.synchronize();
}

} // namespace tv
