/*
 * Turns preset names and files into settings blocks and menu entries. Factory presets come from a
 * constant table, and their settings are built by laying a resource's keys over the method's
 * defaults. User files are read in two passes, first for the method code and then for the values,
 * and results reach the caller only once both have passed. Saving goes through a target that
 * carries the final path and the refusal flag, so the target has to be made before the write. The
 * menu model holds a snapshot of the folder, which changes only when it is rebuilt or a loaded
 * file is appended.
 */
#include "screens/step2/core/presets.h"

#include "screens/step2/core/control_table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tv {

namespace fs = std::filesystem;

namespace {

constexpr const char* C = kCategoryCompactList;
constexpr const char* R = kCategoryRealistic;
constexpr const char* A = kCategoryArtistic;
constexpr const char* BW = kCategoryBlackWhite;
constexpr const char* RE = kCategoryRealEstate;
// Each tone-mapping method is a category of its own, under its name.
constexpr const char* DE = method_schema(Method::DetailsEnhancer).name;
// The category is the schema's own name string, so renaming a method there renames its category
// here too.
constexpr const char* TC = method_schema(Method::ToneCompressor).name;
constexpr const char* CO = method_schema(Method::ContrastOptimizer).name;
constexpr const char* DZ = method_schema(Method::DazaZuzuzeve).name;
constexpr const char* FU = kCategoryFusion;

constexpr int kEnhancer = method_code(Method::DetailsEnhancer);
constexpr int kCompressor = method_code(Method::ToneCompressor);
constexpr int kOptimizer = method_code(Method::ContrastOptimizer);
constexpr int kDaza = method_code(Method::DazaZuzuzeve);
constexpr int kNatural = method_code(Method::FusionNatural);
constexpr int kInterior = method_code(Method::FusionInterior);

// Rows list one to five categories, and the slots left out become nullptr: "Smooth 3" fills three
// and leaves two null. A sixth category would not compile. The order of rows is what callers see
// through factory_presets_list.
constexpr FactoryPreset kFactoryPresets[] = {
    {"Detailed", kEnhancer, nullptr, {C, DE}},
    {"Balanced", kOptimizer, nullptr, {C, R, CO}},
    {"Realistic", kDaza, nullptr, {C, R, DZ, RE}},
    {"Photographic", kCompressor, nullptr, {C, R, TC}},
    {"Natural", kNatural, nullptr, {C, R, FU, RE}},
    {"Painterly", kEnhancer, "Painterly", {C, A, DE}},
    {"Painterly 2", kEnhancer, "Painterly2", {A, DE}},
    {"Painterly 3", kEnhancer, "Painterly3", {A, DE}},
    {"Painterly 4", kEnhancer, "Painterly4", {A, DE}},
    {"Painterly 5", kNatural, "Painterly5", {A, FU}},
    {"Vibrant", kOptimizer, "Vibrant", {C, A, CO}},
    {"Enhanced", kEnhancer, "Enhanced", {C, R, DE}},
    {"Enhanced 2", kOptimizer, "Enhanced2", {R, CO}},
    {"Realistic 2", kDaza, "Realistic2", {C, R, DZ}},
    {"Interior", kInterior, nullptr, {C, R, FU, RE}},
    {"Interior 2", kInterior, "Interior2", {R, FU, RE}},
    {"Interior 3", kOptimizer, "Interior3", {R, CO, RE}},
    {"Architecture 3", kDaza, "Architecture3", {R, DZ, RE}},
    {"Deep", kCompressor, "CompressorDeep", {C, R, TC}},
    {"Vibrant 2", kDaza, "Vibrant2", {A, DZ}},
    {"Surreal", kEnhancer, "Surreal", {C, A, DE}},
    {"Surreal 2", kNatural, "Surreal2", {A, FU}},
    {"Grunge", kEnhancer, "Grunge", {C, A, DE}},
    {"Grunge 2", kEnhancer, "Grunge2", {A, DE}},
    {"Creative", kEnhancer, "Creative", {C, A, DE}},
    {"Creative 2", kEnhancer, "Creative2", {A, DE}},
    {"Creative 3", kEnhancer, "Creative3", {A, DE}},
    {"Soft", kOptimizer, "Soft", {C, R, CO}},
    {"Soft 2", kEnhancer, "Soft2", {R, DE}},
    {"Soft 3", kEnhancer, "Soft3", {R, DE}},
    {"Soft 4", kNatural, "Soft4", {R, FU}},
    {"Smooth", kEnhancer, "Smooth", {C, R, DE}},
    {"Smooth 2", kEnhancer, "Smooth2", {R, DE}},
    {"Smooth 3", kEnhancer, "Smooth3", {R, DE, RE}},
    {"Monochrome", kEnhancer, "DefaultBW", {C, BW, R, DE}},
    {"Monochrome 2", kEnhancer, "BW2", {BW, A, DE}},
    {"Monochrome 3", kOptimizer, "BW3", {BW, A, CO}},
    {"B&W Realistic", kDaza, "RealisticBW", {BW, R, DZ}},
    {"B&W Photographic", kCompressor, "PhotographicBW", {BW, R, TC}},
    {"B&W Artistic", kEnhancer, "ArtisticBW", {BW, A, DE}},
    {"B&W Natural", kNatural, "FusionBW", {BW, R, FU}},
};

// The extension includes its dot, hence the length of 4. "a.XmP" passes, while a file named just
// ".xmp" has no extension by the filesystem rules and is left out.
bool has_xmp_extension(const fs::path& p)
{
    const std::string ext = p.extension().string();
    return ext.size() == 4 && ext[0] == '.' && (ext[1] == 'x' || ext[1] == 'X') && (ext[2] == 'm' || ext[2] == 'M') &&
           (ext[3] == 'p' || ext[3] == 'P');
}

// The same folder, compared after making both absolute and normal.
bool same_folder(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and keeps the rest, so a
    // preset folder not yet created can still be compared.
    const fs::path na = fs::weakly_canonical(fs::absolute(a), ec);
    const fs::path nb = fs::weakly_canonical(fs::absolute(b), ec);
    auto strip = [](fs::path p) {
        std::string s = p.lexically_normal().string();
        // Normalising keeps a trailing slash, so "/a/b/" and "/a/b" would differ without this. The
        // size test keeps the root "/" from becoming empty.
        while (s.size() > 1 && s.back() == '/')
            s.pop_back();
        return s;
    };
    return strip(na) == strip(nb);
}

} // namespace

bool FactoryPreset::inCategory(std::string_view category) const
{
    // Null slots are skipped before the comparison, because a string_view cannot be compared with
    // a null pointer.
    for (const char* c : categories)
        if (c && category == c)
            return true;
    return false;
}

std::span<const FactoryPreset> factory_presets_list() { return kFactoryPresets; }

std::vector<std::string> preset_button_titles(int photoCount)
{
    // Each title is spelled exactly as a name in kFactoryPresets, so a change to either must be
    // made in both.
    return {"Detailed", "Balanced", "Realistic", photoCount == 1 ? "Enhanced" : "Natural",
            "Painterly", "Vibrant", "Surreal", "Grunge"};
}

PresetResourceLoader folder_resource_loader(const std::string& folder)
{
    // The folder is captured by copy, so the loader may outlive the argument. An empty file yields
    // an empty string, not nullopt; only a file that cannot be opened counts as absent.
    return [folder](const std::string& name) -> std::optional<std::string> {
        std::ifstream in(fs::path(folder) / (name + ".xmp"), std::ios::binary);
        if (!in)
            return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
}

std::optional<MethodParams> factory_preset_params(const FactoryPreset& preset, const PresetResourceLoader& loader)
{
    MethodParams params{};
    // Defaults go in first, so that a setting the file does not mention keeps its method's
    // default.
    default_method_params(preset.method, &params);
    if (!preset.fileName)
        return params;
    // An empty loader is treated like a missing resource, so presets without a file still work
    // with it.
    std::optional<std::string> text = loader ? loader(preset.fileName) : std::nullopt;
    if (!text)
        return std::nullopt;
    // The parser wants the terminating zero inside the length.
    if (parse_xmp_settings(preset.method, text->size() + 1, text->c_str(), nullptr, 0, &params) <= 0)
        return std::nullopt;
    return clamped_to_setting_bounds(preset.method, params);
}

std::string preset_folder() { return (fs::path(app_folder()) / "Presets").string(); }

int read_user_preset(const std::string& path, int photoCount, int* method, MethodParams* params)
{
    if (!method || !params)
        return -1;
    // The first pass asks only for the method code; errors come back as negative values in the
    // same variable.
    const int code = read_settings_file(path.c_str(), kParseMethodCode, nullptr);
    switch (code) {
    case -1:
    case -2: return -1;
    case kSettingsFileDamaged: return -3;
    case -4: {
        // The reader says -4 both for a file beyond a preset's size and for
        // memory it could not have; only the first is worth telling.
        std::error_code ec;
        const std::uintmax_t bytes = fs::file_size(path, ec);
        // When file_size fails it returns the largest possible value, which would look like a huge
        // file, so the error code is tested first.
        return !ec && bytes > kMaxSettingsFileBytes ? kPresetFileTooLarge : -4;
    }
    default: break;
    }
    // Depends on the photo count as well as the code, so the same file can be accepted in one
    // session and refused in another.
    if (!method_available(code, photoCount))
        return -5;
    // Values are collected in a local block, since a read that fails halfway or a non-finite value
    // must leave the caller's settings alone.
    MethodParams block{};
    if (read_settings_file(path.c_str(), code, &block) <= 0)
        return -3;
    // The reader keeps huge values out; a value that is not a number at all
    // must not reach the engines either.
    for (float v : block.slot)
        if (!std::isfinite(v))
            return -3;
    *method = code;
    *params = clamped_to_setting_bounds(code, block);
    return 1;
}

PresetSaveTarget preset_save_target(const std::string& chosenPath, const std::string& presetFolder)
{
    fs::path p(chosenPath);
    // "look" becomes "look.xmp", and both "look.jpg" and "look.Xmp" have their extension replaced,
    // giving "look.xmp".
    const std::string ext = p.extension().string();
    if (ext.empty())
        p += ".xmp";
    else if (ext != ".xmp" && ext != ".XMP")
        p.replace_extension(".xmp");
    PresetSaveTarget target;
    target.path = p.string();
    target.inPresetFolder = same_folder(p.parent_path(), presetFolder);
    // Tested after the extension rule, so "none", "none.txt" and "none.xmp" are all refused there.
    // The comparison is case-sensitive: "None" is allowed.
    target.reserved = target.inPresetFolder && p.stem() == kPresetMenuNone;
    return target;
}

std::string preset_read_error_message(int code)
{
    if (code == kPresetFileTooLarge)
        return "The file is too large to be a preset file (a preset holds a few kilobytes, at most " +
               std::to_string(kMaxSettingsFileBytes >> 20) + " MB are read).\r\n\r\n";
    return kPresetReadErrorMessage;
}

std::string reserved_name_message(const std::string& fileName)
{
    return "File name " + fileName + " is reserved. Please choose another one.\r\n\r\n";
}

int save_user_preset(const PresetSaveTarget& target, int method, const MethodParams& params)
{
    if (target.reserved)
        return -1;
    std::error_code ec;
    const fs::path parent = fs::path(target.path).parent_path();
    // A bare file name has an empty parent and needs no folder. A folder that already exists is
    // not an error, so ec stays clear in both cases.
    if (!parent.empty())
        fs::create_directories(parent, ec);
    if (ec)
        return -1;
    return write_settings_file(target.path.c_str(), method, &params);
}

PresetMenuModel::PresetMenuModel(std::string presetFolder, int photoCount)
    : folder_(std::move(presetFolder)), photoCount_(photoCount)
{
    // Needs folder_ and photoCount_ already set, which the initialiser list ensures.
    rebuild();
}

void PresetMenuModel::rebuild()
{
    using K = PresetMenuItem::Kind;
    items_ = {{K::None, kPresetMenuNone, {}}, {K::Save, kPresetMenuSave, {}}, {K::Load, kPresetMenuLoad, {}}};
    std::vector<fs::path> files;
    std::error_code ec;
    // A folder that cannot be opened sets ec and leaves only the three fixed items. An error
    // partway ends the listing but keeps the files found so far.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so that one entry whose type cannot be read does not end the
        // whole listing.
        std::error_code fileEc;
        if (it->is_regular_file(fileEc) && has_xmp_extension(it->path()))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    bool separated = false;
    for (const fs::path& f : files) {
        // Only the method code is read here, so a listed file may still be refused by
        // read_user_preset because of its values.
        const int code = read_settings_file(f.string().c_str(), kParseMethodCode, nullptr);
        if (!method_available(code, photoCount_))
            continue;
        // Added just before the first usable file, so a folder without one leaves no dangling
        // separator.
        if (!separated) {
            items_.push_back({K::Separator, {}, {}});
            separated = true;
        }
        items_.push_back({K::UserPreset, f.stem().string(), f.string()});
    }
}

// The file is not opened or checked for duplicates here. The returned index holds only until the
// next rebuild, which drops the item.
int PresetMenuModel::addLoaded(const std::string& path)
{
    items_.push_back({PresetMenuItem::Kind::UserPreset, fs::path(path).stem().string(), path});
    return static_cast<int>(items_.size()) - 1;
}

int PresetMenuModel::indexOfTitle(std::string_view title) const
{
    // Separators have an empty title and are skipped so that an empty search cannot match one.
    // With equal titles the earlier item wins: a loaded "none.xmp" is never found by title, as
    // index 0 already has it.
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].kind != PresetMenuItem::Kind::Separator && items_[i].title == title)
            return static_cast<int>(i);
    return -1;
}

} // namespace tv
