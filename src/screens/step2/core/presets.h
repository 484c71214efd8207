// The presets of Step 2 without widgets: the factory list, the folder of the
// user's preset files, the preset menu's items, the rules for saving a
// preset under a chosen name, and reading a preset file back.
//
// Factory presets: each is a name (also its lookup key), a method code, an
// optional settings file and its categories. The settings files are XMP
// packets (imageio's settings packets) shipped in resources/presets/ and
// read through a PresetResourceLoader, so the application reads them from
// its Qt resources and tests and benchmarks from the source tree. A preset
// without a file uses its method's defaults.
//
// User presets: XMP files (extension "xmp" in any case) in the user's data
// folder, "<XDG data home>/Tonalvista/Presets". Every menu item of a user
// preset keeps the full path of its file: an item added by loading a file
// from elsewhere reads that file again, not a file of the same name in the
// preset folder.
//
// Files are written through imageio's write_settings_file (a temporary file
// beside the target, then a rename), so a failed save never damages an
// existing preset. Everything here runs on the calling thread and keeps no
// state between calls except in the objects the caller owns.
#pragma once

#include "app/common/app_folder.h"
#include "imageio/imageio.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// Category names of the factory list.
inline constexpr const char* kCategoryCompactList = "Compact List";
inline constexpr const char* kCategoryRealistic = "Realistic";
inline constexpr const char* kCategoryArtistic = "Artistic";
inline constexpr const char* kCategoryBlackWhite = "Black & White";
inline constexpr const char* kCategoryRealEstate = "Real Estate";
// Both fusion methods carry this one; with one photo these presets are not shown.
inline constexpr const char* kCategoryFusion = "Fusion";

inline constexpr int kMaxPresetCategories = 5;

struct FactoryPreset {
    const char* name;     // the English name, the lookup key of its translation
    int method;           // method code
    const char* fileName; // settings resource without ".xmp"; nullptr: the method's defaults
    const char* categories[kMaxPresetCategories]; // unused entries nullptr

    bool inCategory(std::string_view category) const;
};

// The 41 factory presets, in the order the thumbnails and the matrix use.
std::span<const FactoryPreset> factory_presets_list();

// The eight titles of the preset matrix, column by column; with one photo
// "Enhanced" takes the place of "Natural" (a fusion preset).
std::vector<std::string> preset_button_titles(int photoCount);

// Reads a factory settings file by its name (without ".xmp"): the text of
// the file, or nothing when there is no such resource.
using PresetResourceLoader = std::function<std::optional<std::string>(const std::string& fileName)>;

// A loader reading "<folder>/<name>.xmp".
PresetResourceLoader folder_resource_loader(const std::string& folder);

// The settings block of a factory preset: the method's defaults, then the
// file's keys when it names one, held to the settings' bounds. Nothing when the named file is missing or
// does not hold settings of the preset's method.
std::optional<MethodParams> factory_preset_params(const FactoryPreset& preset, const PresetResourceLoader& loader);

// "<data folder>/Tonalvista/Presets" of the process's environment
// (app_folder(), app/common/app_folder.h).
std::string preset_folder();

// read_user_preset's answer for a file larger than any preset.
inline constexpr int kPresetFileTooLarge = -6;

// Reads a settings file as a preset: its method code must be usable with
// this many photos, the file must be well-formed and hold settings of that
// method, and every value must be finite; values outside a setting's bounds
// are held to them (clamped_to_setting_bounds). Returns 1 and fills *method
// and *params; -1 cannot read the file; -5 a method code Step 2 does not
// take (or none); -3 the file is damaged (not well-formed XML: cut short, a
// tag left open) or its settings could not be read or hold a value that is
// not finite; kPresetFileTooLarge beyond kMaxSettingsFileBytes; -4 out of
// memory. Outputs are untouched on failure.
int read_user_preset(const std::string& path, int photoCount, int* method, MethodParams* params);

// ---- Saving ---------------------------------------------------------------

struct PresetSaveTarget {
    std::string path;          // the chosen path with the extension rule applied
    bool inPresetFolder = false; // the file lies directly in the preset folder
    bool reserved = false;     // "none" in the preset folder: refuse
};

// Extension rule of a chosen save path: no extension gets ".xmp", "xmp" and
// "XMP" are kept, any other extension becomes ".xmp". The name "none" (the
// menu's first item) is reserved in the preset folder.
PresetSaveTarget preset_save_target(const std::string& chosenPath, const std::string& presetFolder);

// "File name %@ is reserved. Please choose another one.\r\n\r\n" with the name.
std::string reserved_name_message(const std::string& fileName);
inline constexpr const char* kPresetReadErrorMessage = "Error found when reading XMP file.\r\n\r\n";
// The message of the alert for read_user_preset's code: the file's size when
// it is too large for a preset, else kPresetReadErrorMessage.
std::string preset_read_error_message(int code);
inline constexpr const char* kProposedPresetName = "MyPreset.xmp";

// Creates the preset folder (and the app folder) when missing and writes the
// settings of the method to the target. Returns write_settings_file's code;
// -1 also when the folder cannot be made.
int save_user_preset(const PresetSaveTarget& target, int method, const MethodParams& params);

// ---- The preset menu ------------------------------------------------------

inline constexpr const char* kPresetMenuNone = "none";
inline constexpr const char* kPresetMenuSave = "Save Preset...";
inline constexpr const char* kPresetMenuLoad = "Load Preset...";

struct PresetMenuItem {
    enum class Kind { None, Save, Load, Separator, UserPreset };
    Kind kind = Kind::None;
    std::string title; // the shown text; for a user preset the file name without extension
    std::string path;  // a user preset's file
};

// The items of the preset menu: "none", "Save Preset...", "Load Preset...",
// and, when one is usable, a separator and one item per usable user preset
// of the folder (in name order, a listing order that does not depend on the
// file system), then the items added by loading.
class PresetMenuModel {
public:
    PresetMenuModel(std::string presetFolder, int photoCount);

    // Lists the preset folder anew; the items added by loading are dropped.
    void rebuild();
    // Appends a loaded file as the last item; returns its index.
    int addLoaded(const std::string& path);

    const std::vector<PresetMenuItem>& items() const { return items_; }
    // Index of the first item with this title; -1 when none.
    int indexOfTitle(std::string_view title) const;
    const std::string& folder() const { return folder_; }
    int photoCount() const { return photoCount_; }

private:
    std::string folder_;
    int photoCount_;
    std::vector<PresetMenuItem> items_;
};

} // namespace tv
