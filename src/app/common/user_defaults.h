// The user defaults as the workflow sees them: small values under the key
// names the rest of the system shares. A missing key means the caller's
// default. The application stores them with QSettings (platform_services.h);
// tests use MemoryUserDefaults.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tv {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    virtual std::optional<std::string> stringForKey(const std::string& key) const = 0;
    virtual std::optional<int> integerForKey(const std::string& key) const = 0;
    // An array of numbers (window corners, sizes); empty when absent.
    virtual std::vector<double> numbersForKey(const std::string& key) const = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void setInteger(const std::string& key, int value) = 0;
    virtual void setNumbers(const std::string& key, const std::vector<double>& value) = 0;
    virtual void removeKey(const std::string& key) = 0;
    // Writes the values out: at once, or (the application's settings file)
    // on a worker thread, so the main thread never waits for the disk.
    virtual void synchronize() = 0;
    // Returns once every value synchronized so far is in the file (the
    // process is about to end).
    virtual void waitUntilWritten() {}
};

// In memory, with a count of synchronize calls for tests.
class MemoryUserDefaults : public UserDefaults {
public:
    std::optional<std::string> stringForKey(const std::string& key) const override;
    std::optional<int> integerForKey(const std::string& key) const override;
    std::vector<double> numbersForKey(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    void setInteger(const std::string& key, int value) override;
    void setNumbers(const std::string& key, const std::vector<double>& value) override;
    void removeKey(const std::string& key) override;
    void synchronize() override { ++syncCount; }
    int syncCount = 0;

private:
    std::map<std::string, std::variant<std::string, int, std::vector<double>>> values_;
};

// A dictionary default is kept as one key per entry, "<dictionary>/<entry>"
// (a QSettings group in the application): a missing dictionary and a missing
// entry read alike.
std::string dictionary_entry_key(const std::string& dictionary, const std::string& entry);
std::optional<int> integerInDictionary(const UserDefaults& defaults, const std::string& dictionary,
                                       const std::string& entry);
// Replaces a dictionary default by the entries given (entries not given are
// removed with it).
void set_dictionary(UserDefaults& d, const char* key, std::initializer_list<std::pair<const char*, int>> entries);

// Key names.
inline constexpr const char* kImageSelectionDefaultFolder = "ImageSelectionDefaultFolder";
inline constexpr const char* kSkipMergeOptions = "SkipMergeOptions";
inline constexpr const char* kRefreshContinuously = "RefreshContinuously";
// Merge options: {NeedAlignment, Crop}; {NeedGhostRemoval, DeghostingStrength}.
inline constexpr const char* kAlignmentSettingsV3 = "AlignmentSettingsV3";
inline constexpr const char* kCrop = "Crop";
inline constexpr const char* kNeedAlignment = "NeedAlignment";
inline constexpr const char* kGhostRemovalSettings = "GhostRemovalSettings";
inline constexpr const char* kNeedGhostRemoval = "NeedGhostRemoval";
inline constexpr const char* kDeghostingStrength = "DeghostingStrength";
// Noise reduction: {NeedNoiseReduction, NoiseReductionWhere}.
inline constexpr const char* kNoiseReductionSettingsV3 = "NoiseReductionSettingsV3";
inline constexpr const char* kNeedNoiseReduction = "NeedNoiseReduction";
inline constexpr const char* kNoiseReductionWhere = "NoiseReductionWhere";
// The Step 2 preview size level last chosen.
inline constexpr const char* kPreviewDefaultSize = "PreviewDefaultSize";
inline constexpr const char* kWindowTopLeftImageSelection = "WindowTopLeftImageSelection";
// The save panel as the user left it: [width, height] of the panel, and
// the widths of its file list's Name, Size, Type and Date Modified columns.
inline constexpr const char* kWindowSizeSavePanel = "WindowSizeSavePanel";
inline constexpr const char* kSavePanelColumnWidths = "SavePanelColumnWidths";
inline constexpr const char* kMaxNumberOfCores = "MaxNumberOfCores";

} // namespace tv
