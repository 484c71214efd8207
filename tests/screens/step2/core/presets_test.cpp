// Presets without widgets: the factory list and its files, the save-name
// rule, the preset menu's items and a save -> menu -> load round trip.
#include "screens/step2/core/presets.h"
#include "screens/step2/core/control_table.h"

#include "kit/kit.h"
#include "kit/scratch_dir.h"
#include "kit/testdata.h"
#include "tonemap/tonemap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

using namespace tv;
namespace fs = std::filesystem;

namespace {

// The factory files of the source tree (the application reads the same
// files from its resources).
std::string factory_folder()
{
    return (tvkit::resources_dir() / "presets").lexically_normal().string();
}

void write_preset(const fs::path& path, int method, const std::vector<std::pair<int, float>>& values = {})
{
    MethodParams p{};
    default_method_params(method, &p);
    for (auto [slot, v] : values)
        p.slot[slot] = v;
    ASSERT_EQ(write_settings_file(path.string().c_str(), method, &p), 1);
}

std::string file_text(const fs::path& path)
{
    std::string text(static_cast<size_t>(fs::file_size(path)), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return in ? text : std::string();
}

std::vector<std::string> titles(const PresetMenuModel& m)
{
    std::vector<std::string> t;
    for (const PresetMenuItem& i : m.items())
        t.push_back(i.kind == PresetMenuItem::Kind::Separator ? "---" : i.title);
    return t;
}

} // namespace

TEST(FactoryPresets, EveryNamedFileExistsAndHoldsItsMethodsSettings)
{
    const auto list = factory_presets_list();
    ASSERT_EQ(list.size(), 41u);
    const PresetResourceLoader loader = folder_resource_loader(factory_folder());
    std::set<std::string> named;
    for (const FactoryPreset& p : list) {
        SCOPED_TRACE(p.name);
        const std::optional<MethodParams> params = factory_preset_params(p, loader);
        ASSERT_TRUE(params.has_value());
        for (float v : params->slot)
            EXPECT_TRUE(std::isfinite(v));
        if (p.fileName)
            named.insert(std::string(p.fileName) + ".xmp");
        else {
            MethodParams defaults{};
            default_method_params(p.method, &defaults);
            EXPECT_EQ(std::memcmp(&defaults, &*params, sizeof defaults), 0);
        }
    }
    // No stray file: every shipped file belongs to a preset.
    std::set<std::string> shipped;
    for (const auto& e : fs::directory_iterator(factory_folder()))
        shipped.insert(e.path().filename().string());
    EXPECT_EQ(shipped, named);
    EXPECT_EQ(named.size(), 35u);
}

TEST(FactoryPresets, AMissingFileHidesOnlyThatPreset)
{
    const PresetResourceLoader none = [](const std::string&) { return std::optional<std::string>(); };
    const FactoryPreset& grunge = factory_presets_list()[22];
    ASSERT_STREQ(grunge.name, "Grunge");
    EXPECT_FALSE(factory_preset_params(grunge, none).has_value());
    // A file of another method is no substitute.
    const PresetResourceLoader wrong = [](const std::string&) {
        return std::optional<std::string>(settings_xmp_packet(1, 3, MethodParams{}));
    };
    EXPECT_FALSE(factory_preset_params(grunge, wrong).has_value());
}

TEST(FactoryPresets, OnePhotoButtonsSayEnhanced)
{
    EXPECT_EQ(preset_button_titles(1)[3], "Enhanced");
    EXPECT_EQ(preset_button_titles(2)[3], "Natural");
    EXPECT_EQ(preset_button_titles(5).size(), 8u);
}

TEST(PresetFolder, FollowsTheXdgRule)
{
    EXPECT_EQ(user_data_folder("/data/x", "/home/u", "/tmp"), "/data/x");
    EXPECT_EQ(user_data_folder("relative", "/home/u", "/tmp"), "/home/u/.local/share");
    EXPECT_EQ(user_data_folder(nullptr, "/home/u", "/tmp"), "/home/u/.local/share");
    EXPECT_EQ(user_data_folder(nullptr, nullptr, "/tmp"), "/tmp");
    EXPECT_TRUE(preset_folder().ends_with("/Tonalvista/Presets"));
}

struct SaveNameCase {
    const char* name;
    bool inFolder;
    const char* expectedName;
    bool reserved;
};
void PrintTo(const SaveNameCase& c, std::ostream* os) { *os << c.name << (c.inFolder ? " in folder" : " elsewhere"); }

class PresetSaveName : public ::testing::TestWithParam<SaveNameCase> {};

TEST_P(PresetSaveName, AppliesTheExtensionAndReservedNameRules)
{
    const SaveNameCase& c = GetParam();
    const std::string folder = "/home/u/.local/share/Tonalvista/Presets";
    const std::string dir = c.inFolder ? folder : "/home/u/Pictures";
    const PresetSaveTarget t = preset_save_target(dir + "/" + c.name, folder);
    EXPECT_EQ(t.path, dir + "/" + c.expectedName);
    EXPECT_EQ(t.inPresetFolder, c.inFolder);
    EXPECT_EQ(t.reserved, c.reserved);
}

INSTANTIATE_TEST_SUITE_P(Table, PresetSaveName,
                         ::testing::Values(SaveNameCase{"none.xmp", true, "none.xmp", true},
                                           SaveNameCase{"none", true, "none.xmp", true},
                                           SaveNameCase{"none.xmp", false, "none.xmp", false},
                                           SaveNameCase{"a.txt", true, "a.xmp", false},
                                           SaveNameCase{"a.XMP", true, "a.XMP", false},
                                           SaveNameCase{"a", false, "a.xmp", false},
                                           SaveNameCase{"my.look.xmp", true, "my.look.xmp", false}));

TEST(PresetSave, ReservedNameWritesNothing)
{
    tvkit::ScratchDir dir("tv_presets");
    const PresetSaveTarget t = preset_save_target((dir.dir() / "none.xmp").string(), dir.dir().string());
    MethodParams p{};
    default_method_params(1, &p);
    EXPECT_EQ(save_user_preset(t, 1, p), -1);
    EXPECT_FALSE(fs::exists(dir.path("none.xmp")));
    EXPECT_NE(reserved_name_message("none.xmp").find("File name none.xmp is reserved."), std::string::npos);
}

TEST(PresetSave, SavedPresetAppearsInTheMenuAndLoadsBackTheSameSettings)
{
    tvkit::ScratchDir dir("tv_presets");
    const fs::path folder = dir.dir() / "Tonalvista" / "Presets"; // made by the save
    PresetMenuModel menu(folder.string(), 2);
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"none", "Save Preset...", "Load Preset..."}));

    MethodParams saved{};
    default_method_params(3, &saved);
    saved.slot[0] = 72.0f;   // Strength
    saved.slot[1] = -3.5f;   // ToneCompression
    saved.slot[13] = 4.0f;   // Saturation
    saved.slot[23] = -2.5f;  // a per-colour saturation
    const PresetSaveTarget t = preset_save_target((folder / "Evening").string(), folder.string());
    ASSERT_EQ(save_user_preset(t, 3, saved), 1);
    menu.rebuild();
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"none", "Save Preset...", "Load Preset...", "---", "Evening"}));

    const PresetMenuItem& item = menu.items()[4];
    int method = 0;
    MethodParams loaded{};
    ASSERT_EQ(read_user_preset(item.path, 2, &method, &loaded), 1);
    EXPECT_EQ(method, 3);
    for (int s = 0; s < kMethodParamSlots; ++s) // clips are written with three decimals
        EXPECT_NEAR(loaded.slot[s], saved.slot[s], 1e-3) << "slot " << s;
}

TEST(PresetMenu, ListsOnlyPresetsTheSetCanUse)
{
    tvkit::ScratchDir dir("tv_presets");
    write_preset(dir.path("b interior.xmp"), 15);
    write_preset(dir.path("a natural.XMP"), 10);
    write_preset(dir.path("c detailed.xmp"), 1);
    write_preset(dir.path("d intensive.xmp"), 11); // not a Step 2 method
    std::ofstream(dir.path("e notes.txt")) << "not a preset";
    std::ofstream(dir.path("f broken.xmp")) << "<x:xmpmeta>";

    const PresetMenuModel one(dir.dir().string(), 1);
    EXPECT_EQ(titles(one), (std::vector<std::string>{"none", "Save Preset...", "Load Preset...", "---", "c detailed"}));
    const PresetMenuModel two(dir.dir().string(), 2);
    EXPECT_EQ(titles(two), (std::vector<std::string>{"none", "Save Preset...", "Load Preset...", "---", "a natural",
                                                     "b interior", "c detailed"}));
    EXPECT_EQ(two.indexOfTitle("b interior"), 5);
    EXPECT_EQ(two.indexOfTitle("missing"), -1);
}

TEST(PresetMenu, LoadedItemKeepsItsOwnFile)
{
    // A file loaded from elsewhere and a different preset of the same name in
    // the preset folder: choosing the loaded item must read the loaded file.
    tvkit::ScratchDir dir("tv_presets");
    fs::create_directories(dir.dir() / "Presets");
    fs::create_directories(dir.dir() / "elsewhere");
    write_preset(dir.dir() / "Presets" / "Look.xmp", 1, {{1, 20.0f}});
    write_preset(dir.dir() / "elsewhere" / "Look.xmp", 2, {{1, 6.0f}});
    PresetMenuModel menu((dir.dir() / "Presets").string(), 2);
    const int index = menu.addLoaded((dir.dir() / "elsewhere" / "Look.xmp").string());
    ASSERT_EQ(index, 5);
    EXPECT_EQ(menu.items()[index].title, "Look");
    int method = 0;
    MethodParams p{};
    ASSERT_EQ(read_user_preset(menu.items()[index].path, 2, &method, &p), 1);
    EXPECT_EQ(method, 2);
    EXPECT_FLOAT_EQ(p.slot[1], 6.0f);
}

TEST(PresetLoad, RefusesWhatStep2CannotTake)
{
    tvkit::ScratchDir dir("tv_presets");
    write_preset(dir.path("fusion.xmp"), 10);
    std::ofstream(dir.path("junk.xmp")) << "nothing of ours";
    int method = 7;
    MethodParams p{};
    p.slot[0] = 123.0f;
    EXPECT_EQ(read_user_preset(dir.path("fusion.xmp").string(), 1, &method, &p), -5); // fusion with one photo
    EXPECT_EQ(read_user_preset(dir.path("junk.xmp").string(), 2, &method, &p), -5);
    EXPECT_EQ(read_user_preset(dir.path("missing.xmp").string(), 2, &method, &p), -1);
    EXPECT_EQ(method, 7);
    EXPECT_EQ(p.slot[0], 123.0f); // untouched on failure
    EXPECT_EQ(read_user_preset(dir.path("fusion.xmp").string(), 2, &method, &p), 1);
    EXPECT_EQ(method, 10);
}

// ---- Damaged preset files --------------------------------------------------------

// A preset cut short (a copy that stopped, a full disk) or with a tag left
// open used to load with code 1: every key past the damage read as the
// method's default, and the photographer got a look that is not the one
// saved. XMP is XML: a file that is not well-formed is refused, and Load
// Preset... shows its alert. Well-formed packets in the other shapes XMP
// allows still load.
struct DamagedPresetCase {
    const char* name;
    std::string (*make)(const std::string& shipped); // from the factory "Painterly"
    int code;
};

void PrintTo(const DamagedPresetCase& c, std::ostream* os) { *os << c.name; }

// The text with the first `from` replaced; empty when it has none.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
}

class DamagedPreset : public ::testing::TestWithParam<DamagedPresetCase> {};

TEST_P(DamagedPreset, IsRefusedAndWellFormedShapesLoad)
{
    const DamagedPresetCase& c = GetParam();
    const std::string shipped = file_text(fs::path(factory_folder()) / "Painterly.xmp");
    ASSERT_FALSE(shipped.empty());
    const std::string text = c.make(shipped);
    ASSERT_FALSE(text.empty());
    tvkit::ScratchDir dir("tv_presets");
    const fs::path path = dir.path("preset.xmp");
    std::ofstream(path, std::ios::binary) << text;
    int method = 7;
    MethodParams p{};
    p.slot[0] = 123.0f;
    EXPECT_EQ(read_user_preset(path.string(), 2, &method, &p), c.code);
    if (c.code != 1) {
        EXPECT_EQ(method, 7);
        EXPECT_EQ(p.slot[0], 123.0f);
        EXPECT_EQ(preset_read_error_message(c.code), kPresetReadErrorMessage);
        // Nor is it offered in the preset menu.
        fs::create_directories(dir.dir() / "Presets");
        fs::copy_file(path, dir.dir() / "Presets" / "Damaged.xmp");
        EXPECT_EQ(PresetMenuModel((dir.dir() / "Presets").string(), 2).items().size(), 3u);
    } else {
        EXPECT_EQ(method, 1);
        EXPECT_EQ(p.slot[1], 90.0f); // Painterly's Strength
        EXPECT_EQ(p.slot[0], 4.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Painterly, DamagedPreset,
    ::testing::Values(
        DamagedPresetCase{"cut_at_half", [](const std::string& s) { return s.substr(0, s.size() / 2); }, -3},
        DamagedPresetCase{"cut_in_the_last_tag", [](const std::string& s) { return s.substr(0, s.size() - 4); }, -3},
        DamagedPresetCase{"end_tag_unterminated",
                          [](const std::string& s) { return replaced(s, "</zqtm:Strength>", "</zqtm:Strength"); }, -3},
        DamagedPresetCase{"element_left_open", [](const std::string& s) { return replaced(s, "</zqtm:Method>", ""); }, -3},
        DamagedPresetCase{"root_left_open", [](const std::string& s) { return replaced(s, "</x:xmpmeta>", ""); }, -3},
        DamagedPresetCase{"attribute_value_unquoted",
                          [](const std::string& s) { return replaced(s, "rdf:about=''", "rdf:about=x"); }, -3},
        DamagedPresetCase{"text_after_the_root", [](const std::string& s) { return s + "<zqtm:Strength>5"; }, -3},
        DamagedPresetCase{"packet_wrapper_and_comments",
                          [](const std::string& s) {
                              return "\xEF\xBB\xBF<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n<!-- mine -->\n" + s +
                                     "<!-- saved by hand -->\n<?xpacket end='w'?>\n";
                          },
                          1},
        DamagedPresetCase{"attribute_form",
                          [](const std::string&) {
                              return std::string(
                                  "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                                  "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                                  "<rdf:Description rdf:about=\"\" "
                                  "xmlns:zqtm=\"http://ns.tonalvista.org/tonalvista_settings01\" "
                                  "zqtm:Version=\"6.0\" zqtm:Method=\"Details Enhancer\" zqtm:Strength=\"90.0\" "
                                  "zqtm:ToneCompression=\"4.0\"/></rdf:RDF></x:xmpmeta>");
                          },
                          1}),
    [](const ::testing::TestParamInfo<DamagedPresetCase>& i) { return std::string(i.param.name); });

// A valid packet followed by 64 MB of comment was refused as "a method code
// Step 2 does not take"; the alert now says the file is too large.
TEST(PresetLoad, AFileTooLargeForAPresetSaysSo)
{
    tvkit::ScratchDir dir("tv_presets");
    const fs::path path = dir.path("huge.xmp");
    {
        std::ofstream out(path, std::ios::binary);
        out << file_text(fs::path(factory_folder()) / "Painterly.xmp") << "<!--";
    }
    fs::resize_file(path, size_t{64} << 20);
    int method = 7;
    MethodParams p{};
    EXPECT_EQ(read_user_preset(path.string(), 2, &method, &p), kPresetFileTooLarge);
    EXPECT_EQ(method, 7);
    const std::string message = preset_read_error_message(kPresetFileTooLarge);
    EXPECT_NE(message.find("too large"), std::string::npos) << message;
    EXPECT_NE(message, kPresetReadErrorMessage);
}

TEST(PresetLoad, ValuesThatAreNotNumbersNeverReachTheEngines)
{
    tvkit::ScratchDir dir("tv_presets");
    std::string text = settings_xmp_packet(1, 1, MethodParams{});
    const std::string key = "<zqtm:Strength>";
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    text.replace(at + key.size(), text.find('<', at + key.size()) - at - key.size(), "nan");
    std::ofstream(dir.path("nan.xmp")) << text;
    int method = 0;
    MethodParams p{};
    if (read_user_preset(dir.path("nan.xmp").string(), 1, &method, &p) == 1) {
        for (float v : p.slot)
            EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(FactoryPresets, EveryValueLiesWithinItsSlidersRange)
{
    // What a preset sets, a user can set back with the sliders: every slot a
    // slider shows lies in its range, the lighting level is one of the five
    // buttons and the lighting mode is 0 or 1.
    const PresetResourceLoader loader = folder_resource_loader(factory_folder());
    for (const FactoryPreset& p : factory_presets_list()) {
        SCOPED_TRACE(p.name);
        const MethodParams params = *factory_preset_params(p, loader);
        int checked = 0;
        for (const SliderRow& row : step2_slider_rows()) {
            if (row.method != p.method)
                continue;
            ++checked;
            EXPECT_GE(params.slot[row.slot], row.minimum) << row.slider;
            EXPECT_LE(params.slot[row.slot], row.maximum) << row.slider;
        }
        EXPECT_GE(checked, 5);
        if (p.method == kLightingMethod) {
            EXPECT_GE(params.slot[kLightingLevelSlot], 0.0f);
            EXPECT_LE(params.slot[kLightingLevelSlot], 4.0f);
            EXPECT_TRUE(params.slot[kLightingModeSlot] == 0.0f || params.slot[kLightingModeSlot] == 1.0f);
        }
    }
}

// ---- Values beyond a setting's range ------------------------------------------------

// A preset file with one value beyond its setting's range, as a careless
// hand or a hostile file writes it: the reader accepts it (up to 1000), and
// the engines gave no image (a blank preview, Process failing with a bare
// code), a black one, or ran the solver for minutes. Read as a preset it is
// held to the setting's bounds, and the block renders.
struct OutOfRangeCase {
    const char* name;
    const char* file; // under tests/fixtures/presets
    int method;
    int slot;
    float read; // the value as the preset holds it
};

void PrintTo(const OutOfRangeCase& c, std::ostream* os) { *os << c.name; }

class PresetOutOfRange : public ::testing::TestWithParam<OutOfRangeCase> {};

TEST_P(PresetOutOfRange, IsHeldToTheSettingsBoundsAndRenders)
{
    const OutOfRangeCase& c = GetParam();
    const std::string path = (tvkit::fixtures_dir() / "presets" / c.file).string();
    const std::optional<SettingBounds> bounds = setting_bounds(c.method, c.slot);
    ASSERT_TRUE(bounds.has_value());
    ASSERT_GT(c.read, bounds->maximum); // the fixture is out of range

    int method = 0;
    MethodParams p{};
    ASSERT_EQ(read_user_preset(path, 2, &method, &p), 1);
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(p.slot[c.slot], bounds->maximum);
    EXPECT_EQ(check_render_settings(method, &p), 1);
    // The file itself holds the value beyond the range.
    MethodParams raw{};
    ASSERT_GT(read_settings_file(path.c_str(), c.method, &raw), 0);
    EXPECT_NEAR(raw.slot[c.slot], c.read, 0.5f);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PresetOutOfRange,
    ::testing::Values(OutOfRangeCase{"enhancer_pano_smoothing_60", "enhancer_pano_smoothing_60.xmp", 1, 17, 60.0f},
                      OutOfRangeCase{"enhancer_detail_contrast_300", "enhancer_detail_contrast_300.xmp", 1, 6, 300.0f},
                      OutOfRangeCase{"compressor_contrast_10_5", "compressor_contrast_10_5.xmp", 2, 2, 10.5f},
                      OutOfRangeCase{"compressor_compression_75", "compressor_compression_75.xmp", 2, 1, 75.0f},
                      // 25 in the file's power form: (2.5)^3.0639 x 10 stored.
                      OutOfRangeCase{"optimizer_black_clip_25", "optimizer_black_clip_25.xmp", 3, 4, 165.7f},
                      OutOfRangeCase{"natural_sharpness_1000", "natural_sharpness_1000.xmp", 10, 8, 1000.0f}),
    [](const ::testing::TestParamInfo<OutOfRangeCase>& i) { return std::string(i.param.name); });

// A value beyond either end of a setting's bounds, written as a saved preset
// and read back: held to the nearer end, and the block renders. Among them
// the settings without a slider of their own (shadows clipping, Daza
// Zuzuzeve's Microcontrast), held to what their engine renders.
TEST(PresetOutOfRange, EitherEndIsHeldWhenRead)
{
    struct Case {
        int method;
        int slot;
        float written;
        float held;
    };
    tvkit::ScratchDir dir("tv_presets");
    for (const Case c : {Case{1, 17, -60.0f, -10.0f}, Case{1, 11, 300.0f, 100.0f}, Case{1, 0, -300.0f, -30.0f},
                         Case{1, 0, 300.0f, 15.0f}, Case{2, 1, 75.0f, 20.0f}, Case{4, 0, 1000.0f, 300.0f}, Case{4, 1, 30.0f, 26.6666641f},
                         Case{4, 5, 25.0f, 21.4285698f}, Case{15, 8, 999.0f, 10.0f}}) {
        SCOPED_TRACE(::testing::Message() << "method " << c.method << " slot " << c.slot << " " << c.written);
        const fs::path path = dir.path("beyond.xmp");
        write_preset(path, c.method, {{c.slot, c.written}});
        MethodParams raw{};
        ASSERT_GT(read_settings_file(path.string().c_str(), c.method, &raw), 0);
        ASSERT_EQ(raw.slot[c.slot], c.written); // the file carries it
        int method = 0;
        MethodParams p{};
        ASSERT_EQ(read_user_preset(path.string(), 2, &method, &p), 1);
        EXPECT_EQ(p.slot[c.slot], c.held);
        EXPECT_EQ(check_render_settings(method, &p), 1);
    }
}

// A preset's tone-mapping values are kept as written, beyond the sliders
// too, wherever the engine renders them (a Daza Zuzuzeve Strength of -50:
// its formula takes -100 to a contrast of 0); only what the engine cannot
// render is held, to the documented limit. Every value read renders an
// image with detail through the ToneMap front, as the preview does.
struct StoredValueCase {
    const char* name;
    int method;
    int slot;
    float written;
    float read;
    std::vector<std::pair<int, float>> alongside = {}; // further values in the preset, kept as written
};

void PrintTo(const StoredValueCase& c, std::ostream* os) { *os << c.name; }

class PresetStoredValue : public ::testing::TestWithParam<StoredValueCase> {};

TEST_P(PresetStoredValue, IsKeptWhereItRendersAndHeldWhereItCannot)
{
    const StoredValueCase& c = GetParam();
    tvkit::ScratchDir dir("tv_presets");
    const fs::path path = dir.path("stored.xmp");
    std::vector<std::pair<int, float>> values = c.alongside;
    values.emplace_back(c.slot, c.written);
    write_preset(path, c.method, values);
    int method = 0;
    MethodParams p{};
    ASSERT_EQ(read_user_preset(path.string(), 2, &method, &p), 1);
    ASSERT_EQ(method, c.method);
    EXPECT_NEAR(p.slot[c.slot], c.read, 1e-3f * std::max(1.0f, std::fabs(c.read))); // the clips' power form rounds
    for (const auto& [slot, value] : c.alongside)
        EXPECT_EQ(p.slot[slot], value) << "slot " << slot;
    ASSERT_EQ(check_render_settings(method, &p), 1);

    const int w = 64, h = 48;
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    const ByteVector hdr = tvkit::encode_rgbe_planar(scene.rgb.data(), w, h);
    ToneMap t;
    t.setImageDimsFrom(tvkit::rgb_dims(w, h));
    std::optional<ByteVector> image;
    switch (method) {
    case 1: t.setTMParam1(p); image = t.enhancerToneMap(false, hdr); break;
    case 2: t.setTMParam2(p); image = t.compressorToneMap(false, hdr); break;
    case 3: t.setTMParam3(p); image = t.optimizerToneMap(false, false, hdr, nullptr); break;
    default: t.setTMParam4(p); image = t.zuzuzeveTonemapped(false, hdr); break;
    }
    ASSERT_TRUE(image.has_value()) << t.lastResult();
    const std::set<uint8_t> levels(image->begin(), image->end());
    const double mean = std::accumulate(image->begin(), image->end(), 0.0) / double(image->size());
    EXPECT_GE(levels.size(), 32u);
    EXPECT_GT(mean, 5.0);
    EXPECT_LT(mean, 250.0);
}

INSTANTIATE_TEST_SUITE_P(
    ToneMapping, PresetStoredValue,
    ::testing::Values(
        // Kept: the engine renders them.
        StoredValueCase{"zuzuzeve_strength_minus_50", 4, 0, -50.0f, -50.0f},
        StoredValueCase{"zuzuzeve_strength_minus_100", 4, 0, -100.0f, -100.0f},
        StoredValueCase{"zuzuzeve_strength_300", 4, 0, 300.0f, 300.0f},
        StoredValueCase{"zuzuzeve_lighting_minus_15", 4, 1, -15.0f, -15.0f},
        StoredValueCase{"zuzuzeve_lighting_25", 4, 1, 25.0f, 25.0f},
        StoredValueCase{"zuzuzeve_microcontrast_15", 4, 5, 15.0f, 15.0f},
        StoredValueCase{"zuzuzeve_microcontrast_20", 4, 5, 20.0f, 20.0f},
        StoredValueCase{"zuzuzeve_lighting_26_6_microcontrast_21_4", 4, 1, 26.6f, 26.6f, {{5, 21.4f}}},
        StoredValueCase{"zuzuzeve_white_clip_12", 4, 3, 12.0f, 12.0f},
        StoredValueCase{"compressor_compression_12", 2, 1, 12.0f, 12.0f},
        StoredValueCase{"compressor_compression_20", 2, 1, 20.0f, 20.0f},
        StoredValueCase{"compressor_brightness_110", 2, 0, 110.0f, 110.0f},
        StoredValueCase{"compressor_black_clip_45", 2, 4, 45.0f, 45.0f},
        StoredValueCase{"enhancer_white_clip_12", 1, 3, 12.0f, 12.0f},
        StoredValueCase{"enhancer_detail_contrast_200", 1, 6, 200.0f, 200.0f},
        StoredValueCase{"enhancer_tone_compression_15", 1, 0, 15.0f, 15.0f},
        StoredValueCase{"enhancer_tone_compression_minus_20", 1, 0, -20.0f, -20.0f},
        StoredValueCase{"enhancer_tone_compression_minus_30", 1, 0, -30.0f, -30.0f},
        StoredValueCase{"enhancer_light_tone_compression_minus_15", 1, 0, -15.0f, -15.0f, {{16, 0.0f}}},
        StoredValueCase{"enhancer_light_tone_compression_10", 1, 0, 10.0f, 10.0f, {{16, 0.0f}}},
        StoredValueCase{"optimizer_white_clip_95", 3, 3, 95.0f, 95.0f},
        // Held: a grid cell of zero size, no curve, a white or black image,
        // gradients strengthened until no image comes.
        StoredValueCase{"zuzuzeve_microcontrast_21_5", 4, 5, 21.5f, 21.4285698f},
        StoredValueCase{"zuzuzeve_lighting_26_7", 4, 1, 26.7f, 26.6666641f},
        StoredValueCase{"zuzuzeve_strength_1000", 4, 0, 1000.0f, 300.0f},
        StoredValueCase{"zuzuzeve_strength_minus_300", 4, 0, -300.0f, -100.0f},
        StoredValueCase{"compressor_contrast_10_5", 2, 2, 10.5f, 10.0f},
        StoredValueCase{"compressor_compression_75", 2, 1, 75.0f, 20.0f},
        StoredValueCase{"compressor_compression_minus_20", 2, 1, -20.0f, -10.0f},
        StoredValueCase{"enhancer_shadows_clipping_300", 1, 11, 300.0f, 100.0f},
        StoredValueCase{"enhancer_detail_contrast_300", 1, 6, 300.0f, 200.0f},
        StoredValueCase{"enhancer_tone_compression_minus_100", 1, 0, -100.0f, -30.0f},
        // ... or a posterised image half white (Slider mode from -45), a
        // preview whiter than the saved image, or none (Light mode from -30).
        StoredValueCase{"enhancer_tone_compression_minus_70", 1, 0, -70.0f, -30.0f},
        StoredValueCase{"enhancer_light_tone_compression_minus_20", 1, 0, -20.0f, -15.0f, {{16, 0.0f}}},
        StoredValueCase{"enhancer_light_tone_compression_minus_60", 1, 0, -60.0f, -15.0f, {{16, 0.0f}}},
        // ... or, upwards, previews that part from the saved image by more
        // than 15 levels (Slider mode from 33, Light mode from 21) and a
        // washed-out grey with some preview sizes left without an image.
        StoredValueCase{"enhancer_tone_compression_40", 1, 0, 40.0f, 15.0f},
        StoredValueCase{"enhancer_tone_compression_1000", 1, 0, 1000.0f, 15.0f},
        StoredValueCase{"enhancer_light_tone_compression_15", 1, 0, 15.0f, 10.0f, {{16, 0.0f}}},
        StoredValueCase{"enhancer_light_tone_compression_1000", 1, 0, 1000.0f, 10.0f, {{16, 0.0f}}},
        StoredValueCase{"optimizer_black_clip_165", 3, 4, 165.7f, 90.0f}),
    [](const ::testing::TestParamInfo<StoredValueCase>& i) { return std::string(i.param.name); });

// One range per setting: a slider's range lies inside what its engine
// renders, and every factory preset lies within the bounds of every setting
// and renders as it stands.
TEST(SettingBounds, SlidersLieInsideTheEnginesRangesAndFactoryPresetsWithin)
{
    for (const SliderRow& row : step2_slider_rows()) {
        SCOPED_TRACE(row.slider);
        const std::optional<SettingRange> engine = method_setting_range(row.method, row.slot);
        ASSERT_TRUE(engine.has_value());
        EXPECT_LE(engine->minimum, row.minimum);
        EXPECT_GE(engine->maximum, row.maximum);
        // Tone-mapping methods keep what their engine renders where that is
        // measured, beyond the slider too; the rest hold to the slider.
        const bool toneMapping = row.method <= 4 && (engine->minimum > -kSettingAcceptLimit ||
                                                     engine->maximum < kSettingAcceptLimit);
        const std::optional<SettingBounds> held = setting_bounds(row.method, row.slot);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->minimum, toneMapping ? engine->minimum : row.minimum);
        EXPECT_EQ(held->maximum, toneMapping ? engine->maximum : row.maximum);
    }
    const PresetResourceLoader loader = folder_resource_loader(factory_folder());
    for (const FactoryPreset& p : factory_presets_list()) {
        SCOPED_TRACE(p.name);
        MethodParams params{};
        default_method_params(p.method, &params);
        if (p.fileName) {
            const std::optional<std::string> text = loader(p.fileName);
            ASSERT_TRUE(text.has_value());
            ASSERT_GT(parse_xmp_settings(p.method, text->size() + 1, text->c_str(), nullptr, 0, &params), 0);
        }
        EXPECT_EQ(check_render_settings(p.method, &params), 1);
        const MethodParams held = clamped_to_setting_bounds(p.method, params);
        EXPECT_EQ(std::memcmp(&held, &params, sizeof params), 0);
    }
}

// Every factory preset file, read and written back as a user's saved preset
// is, comes out byte for byte as it ships: the settings' keys, order, text
// formats and defaults are the files'.
TEST(FactoryPresets, EveryFileWritesBackByteForByte)
{
    tvkit::ScratchDir dir("tv_preset_roundtrip");
    int files = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(factory_folder())) {
        if (e.path().extension() != ".xmp")
            continue;
        ++files;
        SCOPED_TRACE(e.path().filename().string());
        const std::string shipped = file_text(e.path());
        const int method = parse_xmp_settings(kParseMethodCode, shipped.size() + 1, shipped.c_str(), nullptr, 0, nullptr);
        ASSERT_GT(method, 0);
        MethodParams block{};
        ASSERT_GT(parse_xmp_settings(method, shipped.size() + 1, shipped.c_str(), nullptr, 0, &block), 0);
        const fs::path out = dir.path("preset.xmp");
        ASSERT_EQ(save_user_preset({out.string(), false, false}, method, block), 1);
        EXPECT_EQ(file_text(out), shipped);
    }
    EXPECT_EQ(files, 35);
}
