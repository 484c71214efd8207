// Settings packets: the exact text written, the reader (forms, older names,
// conversions), hostile input, preset files and the packet helpers.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/comma_locale.h"

using namespace tv;

namespace fs = std::filesystem;

namespace {

// Opt-in: TV_TEST_LOCALE_FROM_ENV=1 makes this test program take its locale
// from the environment (LC_ALL=de_DE.UTF-8 ...), as the application does, so
// that the whole suite can be run once under a comma-decimal locale.
const bool kLocaleFromEnvironment = [] {
    // Passing "" asks the C library for the locale named by the environment. Without the variable
    // the program keeps the plain "C" locale that a C++ program starts in, so ordinary runs do not
    // depend on the user's settings.
    if (std::getenv("TV_TEST_LOCALE_FROM_ENV") != nullptr)
        std::setlocale(LC_ALL, "");
    // The returned value carries no information. It gives the constant an initialiser, so the
    // lambda runs during static initialisation, ahead of the tests.
    return true;
}();

// The method codes that write a Method key and are read back under their own number. Code 12 is
// left out on purpose: it can be written but has no name, so reading it as method 12 gives -5,
// which has a test of its own.
constexpr int kNamedCodes[] = {1, 2, 3, 4, 10, 11, 13, 14, 15};

// The size passed on counts the terminating zero, because the reader answers -3 when the last
// counted byte is not zero. No lens buffer is handed over, so this helper serves the method query
// and the settings modes, and p may be null for the method query.
int parse(int mode, const std::string& text, MethodParams* p) {
    return parse_xmp_settings(mode, text.size() + 1, text.c_str(), nullptr, 0, p);
}

// The buffer holds 63 characters and a zero, the longest lens name the tests expect back. The
// result is built from the returned length and not from the terminator, so a wrong count shows up
// as a wrong string. A refusal and a packet without a lens both give an empty string.
std::string lens_of(const std::string& text) {
    char lens[64] = {};
    const int n = parse_xmp_settings(kParseLens, text.size() + 1, text.c_str(), lens, sizeof lens, nullptr);
    return n > 0 ? std::string(lens, static_cast<size_t>(n)) : std::string();
}

// Each slot gets a different value, 1234.5 in slot 0 and 1286.5 in slot 52, so a slot that was
// overwritten, skipped or shifted can be told apart from an untouched one. The values are exact in
// a float, which lets the block be compared byte by byte.
MethodParams sentinel_block() {
    MethodParams p;
    for (int s = 0; s < kMethodParamSlots; ++s)
        p.slot[s] = 1234.5f + static_cast<float>(s);
    return p;
}

// Compares the bits and not the numbers: 0.0 and -0.0 count as different, and a NaN equals itself
// when its bits match. This is stricter than comparing slot by slot with ==.
bool same_bytes(const MethodParams& a, const MethodParams& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A settings description in element form around the given key lines.
std::string element_packet(const std::string& method, const std::string& keys,
                           const std::string& ns = "'http://ns.tonalvista.org/tonalvista_settings01'",
                           const std::string& version = "6.0") {
    // The ns argument brings its own quotes, so a case can vary the quote character as well as the
    // address. The keys go in unchecked, which lets a case leave out an end tag or give two names
    // for the same slot.
    std::string s = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n<rdf:RDF>\n<rdf:Description rdf:about=''\nxmlns:zqtm=" + ns +
                    ">\n<zqtm:Version>" + version + "</zqtm:Version>\n";
    // An empty method name leaves the Method key out altogether; the reader treats that
    // differently from an unknown name, with -5 for the first and code 0 for the second.
    if (!method.empty())
        s += "<zqtm:Method>" + method + "</zqtm:Method>\n";
    return s + keys + "</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n";
}

// The whole packet of the Details Enhancer defaults, byte for byte.
const char kDetailsEnhancerDefaults[] =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n\n"
    "<rdf:Description rdf:about=''\n"
    "xmlns:zqtm='http://ns.tonalvista.org/tonalvista_settings01'>\n"
    "<zqtm:Version>6.0</zqtm:Version>\n"
    "<zqtm:Method>Details Enhancer</zqtm:Method>\n"
    "<zqtm:Strength>70.0</zqtm:Strength>\n"
    "<zqtm:ToneCompression>0.0</zqtm:ToneCompression>\n"
    "<zqtm:DetailContrast>0.0</zqtm:DetailContrast>\n"
    "<zqtm:WhiteClip>0.250000</zqtm:WhiteClip>\n"
    "<zqtm:BlackClip>0.000000</zqtm:BlackClip>\n"
    "<zqtm:SmoothingMode>Slider</zqtm:SmoothingMode>\n"
    "<zqtm:Smoothing>0.0</zqtm:Smoothing>\n"
    "<zqtm:Microsmoothing>2.0</zqtm:Microsmoothing>\n"
    "<zqtm:HighlightsSmoothing>0.0</zqtm:HighlightsSmoothing>\n"
    "<zqtm:ShadowsSmoothing>0.0</zqtm:ShadowsSmoothing>\n"
    "<zqtm:ShadowsClipping>0.0</zqtm:ShadowsClipping>\n"
    "<zqtm:SaturationHighlights>0.0</zqtm:SaturationHighlights>\n"
    "<zqtm:SaturationShadows>0.0</zqtm:SaturationShadows>\n"
    "<zqtm:IsPano360>No </zqtm:IsPano360>\n"
    "<zqtm:Saturation>0.0</zqtm:Saturation>\n"
    "<zqtm:ColorTemperature>0.0</zqtm:ColorTemperature>\n"
    "<zqtm:Brightness>0.0</zqtm:Brightness>\n"
    "<zqtm:SaturationIndividualColors>0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0</zqtm:SaturationIndividualColors>\n"
    "<zqtm:TemperatureIndividualColors>0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0</zqtm:TemperatureIndividualColors>\n"
    "<zqtm:BrightnessIndividualColors>0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0</zqtm:BrightnessIndividualColors>\n"
    "<zqtm:BlendingOpacity>0.0</zqtm:BlendingOpacity>\n"
    "<zqtm:BlendWithEV>0.0</zqtm:BlendWithEV>\n"
    "</rdf:Description>\n\n"
    "</rdf:RDF>\n"
    "</x:xmpmeta>\n";

// Shows the two-step use of the builder: mode 0 with no buffer returns the length without the
// terminating zero, and mode 1 then writes into a buffer of that length plus one. Both calls must
// return the same number, since callers size their buffer from the first.
TEST(SettingsXmp, DetailsEnhancerDefaultsGiveTheExactPacket) {
    MethodParams p;
    default_method_params(1, &p);
    const int n = build_settings_xmp(0, 1, &p, 0, nullptr, nullptr, 0);
    ASSERT_EQ(n, static_cast<int>(std::strlen(kDetailsEnhancerDefaults)));
    // The '#' filling makes a missing terminator visible: the string built from the buffer below
    // ends at the first zero, so it matches the expected text only if the zero sits directly
    // behind it.
    std::vector<char> out(static_cast<size_t>(n) + 1, '#');
    ASSERT_EQ(build_settings_xmp(1, 1, &p, 0, nullptr, out.data(), out.size()), n);
    EXPECT_EQ(std::string(out.data()), kDetailsEnhancerDefaults);

    // Too small a buffer: refused, nothing written.
    std::vector<char> small(static_cast<size_t>(n) - 1, '#');
    // The first byte is still '#' afterwards, so the size is checked before the first character
    // goes out and the caller is not left with half a packet.
    EXPECT_EQ(build_settings_xmp(1, 1, &p, 0, nullptr, small.data(), small.size()), -2);
    EXPECT_EQ(small[0], '#');
    // Mode 2 or more names its number in the namespace.
    EXPECT_NE(settings_xmp_packet(2, 1, p).find("'http://ns.tonalvista.org/tonalvista_settings02'>\n"),
              std::string::npos);
    // The number is padded to at least two digits and grows beyond that: 1 gives 01, 12 gives 12
    // and 123 gives 123.
    EXPECT_NE(settings_xmp_packet(12, 1, p).find("tonalvista_settings12'"), std::string::npos);
    EXPECT_EQ(settings_namespace_uri(1), "http://ns.tonalvista.org/tonalvista_settings01");
    EXPECT_EQ(settings_namespace_uri(123), "http://ns.tonalvista.org/tonalvista_settings123");
}

TEST(SettingsXmp, BuildRefusesBadArguments) {
    MethodParams p{};
    char buf[8];
    // The mode is the first argument: 0 measures, 1 and above write, and a negative one is
    // refused.
    EXPECT_EQ(build_settings_xmp(-1, 1, &p, 0, nullptr, nullptr, 0), -1);
    // Plain codes end at 15 and the inner-part codes are the same codes plus 200, so 16, 200 and
    // 216 lie just outside the two ranges.
    for (int method : {-1, 16, 200, 216, 1000})
        EXPECT_EQ(build_settings_xmp(0, method, &p, 0, nullptr, nullptr, 0), -1) << method;
    // A named method needs its parameter block even when the call merely measures, because the
    // length depends on the values printed.
    EXPECT_EQ(build_settings_xmp(0, 1, nullptr, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(build_settings_xmp(1, 1, &p, 0, nullptr, nullptr, 0), -1);
    // The lens comes as a length and a pointer that must agree: a negative length is refused, and
    // so is a length of 3 with no text behind it.
    EXPECT_EQ(build_settings_xmp(0, 0, nullptr, -1, "x", buf, sizeof buf), -1);
    EXPECT_EQ(build_settings_xmp(0, 0, nullptr, 3, nullptr, buf, sizeof buf), -1);
}

// Values each form prints exactly, so that the round trip must give every
// written slot back bit for bit.
float exact_value(SettingForm form, int i) {
    // Fixed1 steps by 6.5 from -37.5, giving -37.5, -31.0, -24.5 and so on, so one decimal is
    // enough. Fixed6 steps by an eighth from 0.375, which fits in six decimals. Both sequences are
    // also exact in binary, so the test can ask for equality and needs no tolerance.
    switch (form) {
    case SettingForm::Fixed1: return -37.5f + 6.5f * static_cast<float>(i);
    case SettingForm::Fixed6: return 0.375f + 0.125f * static_cast<float>(i);
    default: return 0.0f;
    }
}

// Every method: defaults and then non-default values -> write -> read.
TEST(SettingsXmp, EveryMethodRoundTripsThroughThePacket) {
    // Three nested choices: the method, default or changed values, and the smoothing mode. The
    // last one matters to method 1 alone, so the other methods skip the pass with mode 0.
    for (int code : kNamedCodes) {
        for (bool use_defaults : {true, false}) {
            for (float smoothing_mode : {1.0f, 0.0f}) {
                if (code != 1 && smoothing_mode == 0.0f)
                    continue;
                SCOPED_TRACE("method " + std::to_string(code) + (use_defaults ? " defaults" : " values") +
                             " smoothing mode " + std::to_string(smoothing_mode));
                MethodParams defaults;
                default_method_params(code, &defaults);
                MethodParams in = defaults;
                // Slots marked here must come back as they went in, while the others must come
                // back as the method's defaults. The second vector marks clip values that pass
                // through a curve and are compared with a tolerance.
                std::vector<bool> written(kMethodParamSlots, false);
                std::vector<bool> approximate(kMethodParamSlots, false);
                int i = 0;
                // Walks the slots of one key, marks them as written and, in the second pass, gives
                // them values that differ from the defaults. The counter i is shared by the keys
                // of a method, so neighbouring slots of the same form get different numbers and a
                // swapped pair would be noticed.
                auto note = [&](const Setting& k) {
                    // A colour list is one key that fills eight slots in a row, from k.slot to
                    // k.slot + 7.
                    int count = k.form == SettingForm::ColourList ? 8 : 1;
                    for (int j = 0; j < count; ++j) {
                        const int s = k.slot + j;
                        written[static_cast<size_t>(s)] = true;
                        if (k.form == SettingForm::PowerClip)
                            approximate[static_cast<size_t>(s)] = true;
                        if (use_defaults)
                            continue;
                        switch (k.form) {
                        case SettingForm::Fixed1:
                        case SettingForm::Fixed6:
                        case SettingForm::ColourList:
                            // The entries of a colour list are printed with one decimal, so they
                            // take the Fixed1 values.
                            in.slot[s] = exact_value(k.form == SettingForm::ColourList ? SettingForm::Fixed1 : k.form, i++);
                            break;
                        case SettingForm::PowerClip: in.slot[s] = 0.25f + 0.5f * static_cast<float>(i++); break;
                        case SettingForm::YesNo: in.slot[s] = 1.0f; break;
                        // The two smoothing forms are left to the block for method 1 below,
                        // because the mode decides which slot the Smoothing key stands for.
                        case SettingForm::SmoothingMode: break;
                        case SettingForm::Smoothing: break;
                        }
                    }
                };
                for (const Setting& k : method_schema(code).keys)
                    note(k);
                for (const Setting& k : common_settings())
                    note(k);
                if (code == 1) {
                    // Method 1 writes its mode from slot 16 and one further slot: with mode 0 the
                    // level in slot 5, as text, and with mode 1 the slider in slot 17, as a
                    // number. The two lines after this narrow the marking to the slot that the
                    // chosen mode really writes.
                    written[5] = written[16] = written[17] = true;
                    written[5] = smoothing_mode == 0.0f;
                    written[17] = smoothing_mode == 1.0f;
                    in.slot[16] = smoothing_mode;
                    if (!use_defaults) {
                        // Level 3 is the text "Low", and 42.5 needs a single decimal, so both
                        // survive the trip through text unchanged.
                        in.slot[5] = 3.0f;
                        in.slot[17] = 42.5f;
                    }
                }
                // Slots the packet does not carry must come back as defaults.
                for (int s = 0; s < kMethodParamSlots; ++s)
                    if (!written[static_cast<size_t>(s)])
                        in.slot[s] = 777.0f;

                const std::string packet = settings_xmp_packet(1, code, in);
                ASSERT_FALSE(packet.empty());
                EXPECT_EQ(parse(kParseMethodCode, packet, nullptr), code);

                MethodParams out = sentinel_block();
                // On success the reader returns the offset of the method's name in the text, and
                // the comparison below checks that the name really stands there. Starting from the
                // sentinel block shows that unmentioned slots are filled with defaults and not
                // left as they were.
                const int pos = parse(code, packet, &out);
                ASSERT_GT(pos, 0);
                EXPECT_EQ(packet.compare(static_cast<size_t>(pos), std::strlen(method_schema(code).name),
                                         method_schema(code).name),
                          0);
                for (int s = 0; s < kMethodParamSlots; ++s) {
                    // The 777 placed in the unwritten slots must not come back; the defaults take
                    // their place.
                    const float expected = written[static_cast<size_t>(s)] ? in.slot[s] : defaults.slot[s];
                    // The clip tolerance grows with the value because the packet keeps a fixed
                    // number of decimals of the curve: for 5.25 it is 0.00525, and below 1 it
                    // stays at 0.001.
                    if (approximate[static_cast<size_t>(s)])
                        EXPECT_NEAR(out.slot[s], expected, 1e-3f * std::max(1.0f, expected)) << "slot " << s;
                    else
                        EXPECT_EQ(out.slot[s], expected) << "slot " << s;
                }

                // Any other method refuses the packet and leaves the block alone.
                for (int other : {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 15}) {
                    // Codes 0 and 12 are in the list too. A packet that names a known method is
                    // therefore refused even in mode 0, which reads the common keys of packets
                    // with no name or an unknown one.
                    if (other == code)
                        continue;
                    MethodParams untouched = sentinel_block();
                    EXPECT_EQ(parse(other, packet, &untouched), -5) << "read as " << other;
                    EXPECT_TRUE(same_bytes(untouched, sentinel_block()));
                }
            }
        }
    }
}

TEST(SettingsXmp, PowerFormOfTheClips) {
    MethodParams p;
    default_method_params(3, &p);
    // Slots 3 and 4 hold the clips as plain numbers, but these methods write them through a curve:
    // 0.6 becomes 3.992 and 0.25 becomes 3.000. The reader has to apply the inverse, and a change
    // to one side alone breaks presets already saved.
    std::string packet = settings_xmp_packet(1, 3, p);
    EXPECT_NE(packet.find("<zqtm:WhiteClip>3.992</zqtm:WhiteClip>\n"), std::string::npos);
    EXPECT_NE(packet.find("<zqtm:BlackClip>3.000</zqtm:BlackClip>\n"), std::string::npos);
    MethodParams back;
    ASSERT_GT(parse(3, packet, &back), 0);
    // "%1.3f" keeps four significant digits of the curve, so 0.6 comes back
    // as 0.59990; 0.25 and the Daza Zuzuzeve default land exactly.
    EXPECT_NEAR(back.slot[3], 0.6f, 2e-4f);
    EXPECT_EQ(back.slot[4], 0.25f);

    default_method_params(4, &p);
    packet = settings_xmp_packet(1, 4, p);
    EXPECT_NE(packet.find("<zqtm:WhiteClip>4.000</zqtm:WhiteClip>\n"), std::string::npos);
    ASSERT_GT(parse(4, packet, &back), 0);
    EXPECT_EQ(back.slot[3], p.slot[3]);
}

TEST(SettingsXmp, DetailsEnhancerLightModeWritesTheLevelText) {
    // The index is the level, from 0 for "Very High" to 4 for "Very Low". The trailing spaces are
    // part of the written text and are checked below, and the reader must still recognise the
    // padded form.
    const char* texts[] = {"Very High", "High    ", "Medium  ", "Low     ", "Very Low"};
    for (int level = 0; level < 5; ++level) {
        MethodParams p;
        default_method_params(1, &p);
        // Mode 0 in slot 16 selects "Light", and only then does the Smoothing key carry the text
        // for slot 5.
        p.slot[16] = 0.0f;
        p.slot[5] = static_cast<float>(level);
        const std::string packet = settings_xmp_packet(1, 1, p);
        EXPECT_NE(packet.find("<zqtm:SmoothingMode>Light</zqtm:SmoothingMode>\n"), std::string::npos);
        EXPECT_NE(packet.find(std::string("<zqtm:Smoothing>") + texts[level] + "</zqtm:Smoothing>\n"),
                  std::string::npos)
            << level;
        MethodParams back;
        ASSERT_GT(parse(1, packet, &back), 0);
        EXPECT_EQ(back.slot[16], 0.0f);
        EXPECT_EQ(back.slot[5], static_cast<float>(level));
    }
    // A level outside 0..4 never indexes past the texts.
    MethodParams p;
    default_method_params(1, &p);
    p.slot[16] = 0.0f;
    // In C++, converting 1e30 or NaN to an int is undefined, so such a level has to be caught
    // before the conversion and not after it. The test fixes no particular text for these levels,
    // it asks just for a packet.
    for (float bad : {-3.0f, 9.0f, 1e30f, std::numeric_limits<float>::quiet_NaN()}) {
        p.slot[5] = bad;
        EXPECT_FALSE(settings_xmp_packet(1, 1, p).empty());
    }
    // A mode that is neither 0 nor 1 writes "Light" and no Smoothing key.
    p.slot[16] = 0.5f;
    // Slot 5 still holds the NaN from the loop here, so leaving out the Smoothing key also keeps
    // that value out of the packet.
    const std::string packet = settings_xmp_packet(1, 1, p);
    EXPECT_NE(packet.find(">Light<"), std::string::npos);
    EXPECT_EQ(packet.find("<zqtm:Smoothing>"), std::string::npos);
}

struct ReadCase {
    const char* name;
    // Kept apart from the expected code because the two can differ: a packet without a Method key
    // answers the method query with -5, yet its common keys can be read in mode 0.
    int mode;
    std::string text;
    int expected_code; // parse in mode -1
    // Pairs of slot and value. Slots that are not listed go unchecked, and an empty list still
    // requires that the read succeeds.
    std::vector<std::pair<int, float>> slots; // read in `mode`
};

// GoogleTest finds this overload through the argument's namespace and prints the case name, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SettingsXmpRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsXmpRead, ReadsTheSlots) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(parse(kParseMethodCode, c.text, nullptr), c.expected_code);
    // The sentinels make a default in the expected list meaningful: 0.25 in slot 3 can come from
    // the reader alone.
    MethodParams p = sentinel_block();
    ASSERT_GT(parse(c.mode, c.text, &p), 0);
    for (const auto& [slot, value] : c.slots)
        EXPECT_NEAR(p.slot[slot], value, 1e-5f) << "slot " << slot;
}

// Keys as attributes of one self-closing element, with LightingEffect in single quotes and the
// rest in double quotes. The clip keys are missing, so slots 3 and 4 are expected to hold method
// 3's defaults, 0.6 and 0.25. The truncation test cuts up the same text.
const std::string kAttrPacket =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description rdf:about=''\n"
    " xmlns:zqtm=\"http://ns.tonalvista.org/tonalvista_settings01\"\n"
    " zqtm:Version=\"6.0\" zqtm:Method=\"Contrast Optimizer\" zqtm:Strength=\"50.0\" zqtm:LightingEffect='35.5'\n"
    " zqtm:IsPano360=\"Yes\" zqtm:SaturationIndividualColors=\"1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.5\"/>\n"
    "</rdf:RDF></x:xmpmeta>\n";

// Precedence follows the reader's order of names and not the position in the text: Luminosity wins
// although ToneCompression stands first. A name that is present but holds no number keeps the
// default and stops the search. Some older keys are converted: ColorSaturation 60 becomes 2 in
// slot 2, Gamma 2.0 becomes -10 and Gamma 0.5 becomes 20/3 in slot 8. Microcontrast as text counts
// in a version 2.4 packet (-6) but not in 6.0. A colour list of seven values is dropped whole, not
// filled in part.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsXmpRead,
    ::testing::Values(
        ReadCase{"ContrastEnhancerIsDetailsEnhancer", 1, element_packet("Contrast Enhancer", "<zqtm:Strength>12.0</zqtm:Strength>\n"), 1, {{1, 12.0f}, {3, 0.25f}}},
        ReadCase{"RealEstateIsInterior", 15, element_packet("Fusion/Real-Estate", "<zqtm:Highlights>-4.0</zqtm:Highlights>\n"), 15, {{1, -4.0f}, {8, 2.0f}, {9, 1.0f}}},
        ReadCase{"SmoothAdaptationIsToneCompressor", 2, element_packet("Smooth Adaptation", ""), 2, {}},
        ReadCase{"AttributeForm", 3, kAttrPacket, 3,
                 {{0, 50.0f}, {2, 35.5f}, {15, 1.0f}, {21, 1.0f}, {28, 8.5f}, {3, 0.6f}, {4, 0.25f}}},
        ReadCase{"HttpsInSingleQuotes", 1,
                 element_packet("Details Enhancer", "<zqtm:Strength>5.0</zqtm:Strength>\n",
                                "'https://ns.tonalvista.org/tonalvista_settings01'"),
                 1, {{1, 5.0f}}},
        ReadCase{"HttpInDoubleQuotesOtherNumber", 1,
                 element_packet("Details Enhancer", "<zqtm:Strength>5.0</zqtm:Strength>\n",
                                "\"http://ns.tonalvista.org/tonalvista_settings07\""),
                 1, {{1, 5.0f}}},
        ReadCase{"LuminosityWinsOverToneCompression", 1,
                 element_packet("Details Enhancer",
                                "<zqtm:ToneCompression>3.0</zqtm:ToneCompression>\n<zqtm:Luminosity>7.0</zqtm:Luminosity>\n"),
                 1, {{0, 7.0f}}},
        ReadCase{"ColorSaturationAndGammaConverted", 1,
                 element_packet("Details Enhancer",
                                "<zqtm:ColorSaturation>60.0</zqtm:ColorSaturation>\n<zqtm:Gamma>2.0</zqtm:Gamma>\n"),
                 1, {{2, 2.0f}, {8, -10.0f}}},
        ReadCase{"GammaBelowOne", 1, element_packet("Details Enhancer", "<zqtm:Gamma>0.5</zqtm:Gamma>\n"), 1,
                 {{8, 20.0f / 3.0f}}},
        ReadCase{"NoiseSmoothingForMicrosmoothing", 1,
                 element_packet("Details Enhancer", "<zqtm:NoiseSmoothing>9.0</zqtm:NoiseSmoothing>\n"), 1, {{7, 9.0f}}},
        ReadCase{"SevenColourValuesLeaveZeros", 2,
                 element_packet("Tone Compressor",
                                "<zqtm:SaturationIndividualColors>1.0,2.0,3.0,4.0,5.0,6.0,7.0</zqtm:SaturationIndividualColors>\n"),
                 2, {{21, 0.0f}, {27, 0.0f}, {28, 0.0f}}},
        ReadCase{"ShadowsIsAFallbackForShadowsContrast", 10,
                 element_packet("Fusion/Adjust", "<zqtm:Shadows>4.0</zqtm:Shadows>\n<zqtm:BlendingPoint>3.0</zqtm:BlendingPoint>\n"),
                 10, {{2, 4.0f}, {1, 3.0f}, {8, 2.0f}}},
        ReadCase{"ShadowsContrastWinsOverShadows", 10,
                 element_packet("Fusion/Natural", "<zqtm:Shadows>4.0</zqtm:Shadows>\n<zqtm:ShadowsContrast>6.0</zqtm:ShadowsContrast>\n"),
                 10, {{2, 6.0f}}},
        ReadCase{"MidtoneForBrightness", 3, element_packet("Contrast Optimizer", "<zqtm:Midtone>-3.0</zqtm:Midtone>\n"), 3,
                 {{8, -3.0f}}},
        ReadCase{"NonNumberKeepsDefaultAndBlocksLaterNames", 1,
                 element_packet("Details Enhancer",
                                "<zqtm:Luminosity>bright</zqtm:Luminosity>\n<zqtm:ToneCompression>3.0</zqtm:ToneCompression>\n"),
                 1, {{0, 0.0f}}},
        ReadCase{"OldMicrocontrastText", 1,
                 element_packet("Details Enhancer", "<zqtm:Microcontrast>Medium Low</zqtm:Microcontrast>\n",
                                "'http://ns.tonalvista.org/tonalvista_settings01'", "2.4"),
                 1, {{6, -6.0f}}},
        ReadCase{"MicrocontrastTextInNewPacketIgnored", 1,
                 element_packet("Details Enhancer", "<zqtm:Microcontrast>Medium Low</zqtm:Microcontrast>\n"), 1,
                 {{6, 0.0f}}},
        ReadCase{"NoMethodKeyReadsCommonKeysInModeZero", 0,
                 element_packet("", "<zqtm:Strength>9.0</zqtm:Strength>\n<zqtm:BlendingOpacity>40.0</zqtm:BlendingOpacity>\n"),
                 -5, {{0, 0.0f}, {1, 0.0f}, {51, 40.0f}}},
        ReadCase{"UnknownNameIsCodeZero", 0,
                 element_packet("Fusion/Future", "<zqtm:BlendWithEV>1.5</zqtm:BlendWithEV>\n"), 0, {{52, 1.5f}}}),
    [](const ::testing::TestParamInfo<ReadCase>& param_info) { return std::string(param_info.param.name); });

// Result 0 means that the text holds no settings, which is no error. Negative results tell
// refusals apart: -1 for bad arguments, -3 for a missing terminating zero and -5 for a packet that
// does not fit the mode.
TEST(SettingsXmp, RefusalsAndShortTexts) {
    MethodParams p = sentinel_block();
    const std::string good = settings_xmp_packet(1, 2, p);
    // No terminating zero.
    EXPECT_EQ(parse_xmp_settings(2, good.size(), good.c_str(), nullptr, 0, &p), -3);
    // 40 bytes without a settings namespace.
    const std::string forty(39, 'x');
    // The 39 characters and the zero that parse() counts make the 40 bytes.
    EXPECT_EQ(parse(2, forty, &p), 0);
    EXPECT_EQ(parse(kParseMethodCode, forty, nullptr), 0);
    // HTTPS in double quotes is not one of the accepted forms.
    EXPECT_EQ(parse(kParseMethodCode,
                    element_packet("Tone Compressor", "", "\"https://ns.tonalvista.org/tonalvista_settings01\""), nullptr),
              0);
    // Too short for any packet.
    EXPECT_EQ(parse(2, "<a/>", &p), 0);
    // A size of 0 has no last byte to look at, so it is answered with 0 before the terminating
    // zero is checked; the other order would read in front of the text.
    EXPECT_EQ(parse_xmp_settings(2, 0, "", nullptr, 0, &p), 0);
    // No Method key: -5 in every mode but 0.
    const std::string no_method = element_packet("", "");
    EXPECT_EQ(parse(kParseMethodCode, no_method, nullptr), -5);
    EXPECT_EQ(parse(1, no_method, &p), -5);
    // The same block went into the calls above, so this one comparison shows that none of those
    // that returned 0, -3 or -5 wrote to it.
    EXPECT_TRUE(same_bytes(p, sentinel_block()));
    // Bad arguments.
    EXPECT_EQ(parse_xmp_settings(2, 5, nullptr, nullptr, 0, &p), -1);
    // One missing piece per call: the parameter block in a settings mode, a known mode, and the
    // buffer in lens mode.
    EXPECT_EQ(parse(2, good, nullptr), -1);
    EXPECT_EQ(parse(-7, good, &p), -1);
    EXPECT_EQ(parse_xmp_settings(kParseLens, good.size() + 1, good.c_str(), nullptr, 0, nullptr), -1);
}

TEST(SettingsXmp, CodesWithoutANameAndTheInnerPart) {
    MethodParams p;
    default_method_params(12, &p);
    p.slot[51] = 25.0f;
    const std::string packet = settings_xmp_packet(1, 12, p);
    EXPECT_EQ(packet.find("zqtm:Method"), std::string::npos);
    // Version is followed directly by the first common key, so a code without a name writes
    // neither a Method key nor keys of its own.
    EXPECT_NE(packet.find("<zqtm:Version>6.0</zqtm:Version>\n<zqtm:SaturationIndividualColors>"), std::string::npos);
    MethodParams back;
    // Without a Method key the packet cannot be matched to method 12. Mode 0 is the way to get its
    // common values back, here the blending opacity in slot 51.
    EXPECT_EQ(parse(12, packet, &back), -5);
    ASSERT_GT(parse(0, packet, &back), 0);
    EXPECT_EQ(back.slot[51], 25.0f);
    EXPECT_EQ(back.slot[8], 0.0f); // code 0 has no defaults

    // Method + 200: the descriptions alone.
    default_method_params(4, &p);
    const std::string whole = settings_xmp_packet(1, 4, p, "Lens");
    const std::string inner = settings_xmp_packet(1, 204, p, "Lens");
    // rfind with position 0 asks whether the text starts with this piece. With a lens given, its
    // description comes before the settings. The sizes below show that the whole packet adds the
    // frame and nothing else.
    EXPECT_EQ(inner.rfind("<rdf:Description rdf:about=''\nxmlns:aux=", 0), 0u);
    EXPECT_NE(whole.find(inner), std::string::npos);
    EXPECT_EQ(whole.size(), inner.size() + std::strlen("<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n") +
                                std::strlen("<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n\n") +
                                std::strlen("</rdf:RDF>\n</x:xmpmeta>\n"));

    // Code 0 with a lens: the lens description only.
    const std::string lens_only = settings_xmp_packet(1, 0, p, "EF 24-70mm");
    EXPECT_EQ(lens_only.find("zqtm"), std::string::npos);
    EXPECT_EQ(lens_of(lens_only), "EF 24-70mm");
}

TEST(SettingsXmp, LensTextIsEscapedAndReadBack) {
    MethodParams p;
    default_method_params(1, &p);
    // The name "&amp;" catches a wrong number of conversions: it must be written as "&amp;amp;"
    // and unescaped exactly once, since a second pass would turn it into "&". The 63 letters fill
    // the buffer of lens_of to the last usable byte.
    const std::string names[] = {"EF24-70mm f/2.8L II USM", "A&B <Art> \"18-35\" 'F1.8'", "&amp;", "&&&<<<>>>'\"",
                                 std::string(63, 'L')};
    for (const std::string& lens : names) {
        // The length passed in is that of the raw name, while the returned one includes the
        // escapes, so the buffer has to be sized from the measuring call and not from the name.
        const int n = build_settings_xmp(0, 1, &p, static_cast<int>(lens.size()), lens.c_str(), nullptr, 0);
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        ASSERT_EQ(build_settings_xmp(1, 1, &p, static_cast<int>(lens.size()), lens.c_str(), buf.data(), buf.size()), n);
        const std::string packet(buf.data());
        const size_t open = packet.find("<aux:Lens>");
        const size_t close = packet.find("</aux:Lens>");
        ASSERT_NE(open, std::string::npos);
        // 10 is the length of "<aux:Lens>", so raw is the escaped text between the tags. The check
        // that follows leaves out the ampersand because the escapes themselves begin with it.
        const std::string raw = packet.substr(open + 10, close - open - 10);
        EXPECT_EQ(raw.find_first_of("<>\"'"), std::string::npos) << raw;
        EXPECT_EQ(lens_of(packet), lens);
        // The settings are unaffected by the lens part.
        MethodParams back;
        ASSERT_GT(parse(1, packet, &back), 0);
        EXPECT_TRUE(same_bytes(back, p));
    }
    // Plain names are written as they stand.
    EXPECT_NE(settings_xmp_packet(1, 1, p, "EF 50mm f/1.4").find("<aux:Lens>EF 50mm f/1.4</aux:Lens>\n"),
              std::string::npos);
    // Longer than the 63 characters of the Exif field: not copied.
    EXPECT_EQ(lens_of(settings_xmp_packet(1, 1, p, std::string(64, 'L'))), "");
    // Attribute form in either quote; a raw ampersand of an old packet stays.
    const std::string pre = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:Description xmlns:aux='http://ns.adobe.com/exif/1.0/aux/' ";
    EXPECT_EQ(lens_of(pre + "aux:Lens=\"Sigma &quot;Art&quot;\"/>"), "Sigma \"Art\"");
    EXPECT_EQ(lens_of(pre + "aux:Lens='Tamron \"SP\"'/>"), "Tamron \"SP\"");
    // "&B" is not a known escape and stays as it is, while the numeric reference 233 becomes the
    // two UTF-8 bytes C3 A9.
    EXPECT_EQ(lens_of(pre + "><aux:Lens>A&B &#233;</aux:Lens>"), "A&B \xC3\xA9");
    // No end: nothing rather than the rest of the text.
    EXPECT_EQ(lens_of(pre + "><aux:Lens>Never ends........................."), "");
    // Too short, or no aux namespace.
    EXPECT_EQ(lens_of("<aux:Lens>X</aux:Lens>"), "");
    // The 60 spaces make the text long enough, so the missing aux namespace is what decides here.
    EXPECT_EQ(lens_of(std::string(60, ' ') + "<aux:Lens>X</aux:Lens>"), "");
    // The lens buffer is never overrun.
    char tiny[4] = {'#', '#', '#', '#'};
    const std::string packet = settings_xmp_packet(1, 0, p, "LongerThanFour");
    // The name has 14 characters and the buffer four bytes. A name that does not fit is dropped
    // whole and not cut to three characters, so callers do not mistake a fragment for a lens.
    EXPECT_EQ(parse_xmp_settings(kParseLens, packet.size() + 1, packet.c_str(), tiny, sizeof tiny, nullptr), 0);
    EXPECT_EQ(tiny[0], '#');
}

TEST(SettingsXmp, HostileValuesAreHandled) {
    // Huge values: the lines grow (a fixed line buffer would overflow) and the
    // reader keeps them out of the block.
    for (int code : kNamedCodes) {
        MethodParams p;
        for (float v : {1e38f, -3.4e38f, std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()}) {
            // Slot 16 gets the value too, so for method 1 the smoothing mode itself is neither 0
            // nor 1.
            for (float& s : p.slot)
                s = v;
            const int n = build_settings_xmp(0, code, &p, 0, nullptr, nullptr, 0);
            ASSERT_GT(n, 0);
            std::vector<char> buf(static_cast<size_t>(n) + 1);
            ASSERT_EQ(build_settings_xmp(1, code, &p, 0, nullptr, buf.data(), buf.size()), n);
            const std::string packet(buf.data());
            if (v == 1e38f) {
                // This is 1e38f written out in full, the exact value of the nearest float. The
                // comma behind it shows that the number stands uncut inside a colour list.
                EXPECT_NE(packet.find("99999996802856924650656260769173209088.0,"), std::string::npos);
            }
            MethodParams back;
            ASSERT_GT(parse(code, packet, &back), 0);
            MethodParams defaults;
            default_method_params(code, &defaults);
            for (int s = 0; s < kMethodParamSlots; ++s) {
                EXPECT_TRUE(std::isfinite(back.slot[s])) << code << " slot " << s;
                // Infinity and NaN are kept out along with finite numbers beyond the limit, so
                // code that uses the block later can count on values within it.
                EXPECT_LE(std::fabs(back.slot[s]), kSettingAcceptLimit) << code << " slot " << s;
            }
            // Slot 51 was written with the huge value for each method, and its default of 0.0
            // shows that the reader refused it and did not clamp it to the limit.
            EXPECT_EQ(back.slot[51], 0.0f);
        }
    }
    // A value of ten million digits and a key without its end tag.
    const std::string digits(10'000'000, '9');
    MethodParams p;
    // Refusing a value does not refuse the packet: the read succeeds and slot 1 keeps its default.
    ASSERT_GT(parse(2, element_packet("Tone Compressor", "<zqtm:Compression>" + digits + "</zqtm:Compression>\n"), &p), 0);
    EXPECT_EQ(p.slot[1], 0.0f);
    ASSERT_GT(parse(2, element_packet("Tone Compressor", "<zqtm:Compression>" + digits), &p), 0);
    // Without its own end tag the number runs up to the "<" of the closing Description tag, which
    // is enough to end it, so 4.5 is accepted.
    ASSERT_GT(parse(2, element_packet("Tone Compressor", "<zqtm:Contrast>4.5"), &p), 0);
    EXPECT_EQ(p.slot[2], 4.5f);
}

// Every prefix of real packets (cut anywhere: missing end tags, half keys,
// half numbers) in every mode: never a crash or a read past the text.
TEST(SettingsXmp, TruncatedPacketsNeverReadPastTheText) {
    MethodParams p;
    default_method_params(1, &p);
    // Light mode puts the level text into the packet and "EF & Co" puts in an escape, so some cuts
    // fall inside those as well.
    p.slot[16] = 0.0f;
    const std::string packets[] = {settings_xmp_packet(1, 1, p, "EF & Co"), kAttrPacket};
    for (const std::string& packet : packets) {
        // The range includes 0, a text that is just the terminating zero, and the full length, the
        // uncut packet.
        for (size_t cut = 0; cut <= packet.size(); ++cut) {
            // An exact-size heap copy lets the sanitizers see any overrun.
            std::vector<char> text(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(cut));
            // Afterwards text.size() counts the zero, as the reader requires; otherwise each call
            // would end at -3 before looking at the text.
            text.push_back('\0');
            MethodParams out;
            char lens[64] = {};
            for (int mode : {kParseMethodCode, 0, 1, 3})
                EXPECT_GE(parse_xmp_settings(mode, text.size(), text.data(), nullptr, 0, &out), -5);
            // With a proper buffer and a terminated text the lens mode has nothing to refuse, so a
            // cut packet gives 0 or a length.
            EXPECT_GE(parse_xmp_settings(kParseLens, text.size(), text.data(), lens, sizeof lens, nullptr), 0);
            EXPECT_GE(count_settings_namespaces(text.size(), text.data()), 0);
        }
    }
}

// The application runs with the user's locale; a German locale must neither
// write "70,0" nor misread "70.0".
class CommaLocale : public ::testing::Test {
protected:
    // As a member of the fixture it is built before the test body and destroyed after it, so the
    // changed locale covers exactly one test.
    tvtest::ScopedCommaLocale locale_;
};

TEST_F(CommaLocale, PacketsAndPresetFilesStayCLocale) {
    if (locale_.cLocale().empty())
        std::fprintf(stderr, "note: no comma-decimal C locale installed; only the C++ locale was changed\n");
    else
        std::fprintf(stderr, "note: running under the C locale %s\n", locale_.cLocale().c_str());
    // A new stream takes the global C++ locale, so the probe shows that the locale is in force
    // before the packets are tested. Without it the test could pass under a plain locale and prove
    // nothing.
    std::ostringstream probe;
    probe << 1.5;
    EXPECT_EQ(probe.str(), "1,5"); // the environment really is hostile

    MethodParams p;
    default_method_params(1, &p);
    EXPECT_EQ(settings_xmp_packet(1, 1, p), kDetailsEnhancerDefaults);
    for (int code : kNamedCodes) {
        default_method_params(code, &p);
        p.slot[51] = 12.5f;
        p.slot[24] = -0.5f;
        const std::string packet = settings_xmp_packet(1, code, p);
        // The two values set above print as 12.5 and, inside the colour list, as ",-0.5". The
        // commas between list entries are legitimate, but a comma directly before a 5 would come
        // from a decimal comma.
        EXPECT_EQ(packet.find(",5"), std::string::npos) << code;
        MethodParams back;
        ASSERT_GT(parse(code, packet, &back), 0);
        // The tolerance is there for the clips that pass through the curve.
        for (int s = 0; s < kMethodParamSlots; ++s)
            EXPECT_NEAR(back.slot[s], p.slot[s], 2e-4f) << code << " slot " << s;
    }
    EXPECT_EQ(format_c_fixed(0.25, 6), "0.250000");
    float f = 0.0f;
    ASSERT_TRUE(parse_c_float("3.75", "3.75" + 4, &f));
    EXPECT_EQ(f, 3.75f);
}

// ------------------------------------------------------------ preset files

class PresetFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number and the test name keep parallel runs apart. What an earlier run with
        // the same number may have left is removed first, because some tests count the files in
        // the folder.
        dir_ = fs::path(::testing::TempDir()) /
               ("tv_presets_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed clean-up cannot turn into a
        // test failure.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Reads the bytes as they are, with no line-end conversion, so that files can be compared
    // exactly. A file that cannot be opened gives an empty string, just as an empty file does.
    static std::string slurp(const fs::path& f) {
        std::string s;
        std::FILE* in = std::fopen(f.c_str(), "rb");
        if (in == nullptr)
            return s;
        char chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
            s.append(chunk, n);
        std::fclose(in);
        return s;
    }
    fs::path dir_;
};

TEST_F(PresetFiles, WrittenAndReadBack) {
    const fs::path file = dir_ / "My preset.xmp";
    MethodParams p;
    default_method_params(2, &p);
    // Both values need a single decimal, so the block read back can be compared bit by bit.
    p.slot[1] = 3.5f;
    p.slot[13] = -1.5f;
    ASSERT_EQ(write_settings_file(file.c_str(), 2, &p), 1);
    // The file ends with the last character of the packet; the terminating zero of the text is not
    // stored.
    EXPECT_EQ(slurp(file), settings_xmp_packet(1, 2, p));
    // Step 2 asks for the method first, then reads in that method's mode.
    EXPECT_EQ(read_settings_file(file.c_str(), kParseMethodCode, nullptr), 2);
    MethodParams back = sentinel_block();
    EXPECT_GT(read_settings_file(file.c_str(), 2, &back), 0);
    EXPECT_TRUE(same_bytes(back, p));
    back = sentinel_block();
    // Reading with the wrong method gives the same -5 as the packet reader and leaves the caller's
    // block alone, so a program can try a preset without losing its current settings.
    EXPECT_EQ(read_settings_file(file.c_str(), 1, &back), -5);
    EXPECT_TRUE(same_bytes(back, sentinel_block()));
    // Only the preset itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PresetFiles, Failures) {
    MethodParams p;
    default_method_params(1, &p);
    // The writer does not create missing folders.
    EXPECT_EQ(write_settings_file((dir_ / "missing" / "x.xmp").c_str(), 1, &p), -1);
    // Codes 0 and 201 can be built as packets but not saved as presets: a preset has to name its
    // method, and 201 gives the inner part without the frame. The check below shows that these
    // refusals leave no file behind.
    for (int method : {0, 16, 201, -1})
        EXPECT_EQ(write_settings_file((dir_ / "x.xmp").c_str(), method, &p), -2) << method;
    EXPECT_FALSE(fs::exists(dir_ / "x.xmp"));
    EXPECT_EQ(read_settings_file((dir_ / "none.xmp").c_str(), 1, &p), -1);
    EXPECT_EQ(read_settings_file(dir_.c_str(), 1, &p), -2); // a folder reads short
    // A file far larger than any preset is refused before it is held.
    const fs::path big = dir_ / "big.xmp";
    { std::ofstream(big) << "x"; }
    // 40 shifted by 20 bits is 41943040 bytes, or 40 MiB. Resizing sets the length without writing
    // that much data, so the test stays quick.
    fs::resize_file(big, size_t{40} << 20);
    EXPECT_EQ(read_settings_file(big.c_str(), 1, &p), -4);
    // An empty file holds no settings.
    const fs::path empty = dir_ / "empty.xmp";
    { std::ofstream(empty) << ""; }
    // The result is 0, the same as for a text without settings, and not one of the negative read
    // errors.
    EXPECT_EQ(read_settings_file(empty.c_str(), 1, &p), 0);
}

TEST_F(PresetFiles, AFailedWriteLeavesTheOldPreset) {
    const fs::path file = dir_ / "keep.xmp";
    MethodParams p;
    default_method_params(3, &p);
    ASSERT_EQ(write_settings_file(file.c_str(), 3, &p), 1);
    const std::string before = slurp(file);

    // The disk "fills up" after 100 bytes: the write fails half way.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write call returns an error instead, which is what the code under test has to
    // handle.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
    // soft one again without special rights.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The new content is method 1 while the file holds method 3, so even a partly replaced file
    // would differ from the saved copy.
    default_method_params(1, &p);
    const int result = write_settings_file(file.c_str(), 1, &p);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler are restored before the first check, because the limit applies to the
    // whole process and would also hit a test log that is written to a file.
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, -3);
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1); // no temporary left

    // A target that cannot be replaced (a folder) is refused before anything
    // is written: the preset file cannot be created.
    fs::create_directory(dir_ / "folder.xmp");
    EXPECT_EQ(write_settings_file((dir_ / "folder.xmp").c_str(), 1, &p), -1);
    EXPECT_TRUE(fs::is_directory(dir_ / "folder.xmp"));
    // The two entries are keep.xmp and the folder, so the refused write left no temporary file
    // either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// A real XMP reader sees the escaped lens name and the settings as written.
TEST_F(PresetFiles, ExiftoolReadsThePacket) {
    // The shell returns a non-zero status when the program is missing, and the test is then
    // skipped and not failed.
    if (std::system("exiftool -ver > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "exiftool not installed";
    MethodParams p;
    default_method_params(1, &p);
    p.slot[16] = 0.0f;
    p.slot[5] = 2.0f;
    const fs::path file = dir_ / "packet.xmp";
    const std::string packet = settings_xmp_packet(1, 1, p, "A&B <Art> \"18-35\" 'F1.8'");
    {
        // The inner block closes the stream, so the file is complete on disk before the other
        // program opens it.
        std::ofstream out(file, std::ios::binary);
        out << packet;
    }
    // The -s3 option prints bare values, one per line, which gives the three lines compared below.
    // The quotes around the path keep spaces in the temporary folder's name from splitting it.
    const std::string cmd = "exiftool -s3 -XMP-aux:Lens -XMP-zqtm:Strength -XMP-zqtm:Smoothing '" + file.string() + "'";
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string got;
    char chunk[512];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        got.append(chunk, n);
    ASSERT_EQ(::pclose(pipe), 0) << got;
    // The packet holds the level as "Medium" with two padding spaces; they do not appear in the
    // output.
    EXPECT_EQ(got, "A&B <Art> \"18-35\" 'F1.8'\n70.0\nMedium\n");
}

// ------------------------------------------------------------ packet helpers

TEST(SettingsXmp, CountNamespaces) {
    MethodParams p{};
    // Three packets but two matches: the middle one has code 0 and carries just a lens
    // description, while the inner part of code 13 counts like a whole packet.
    std::string two = settings_xmp_packet(1, 2, p) + settings_xmp_packet(3, 0, p, "x") + settings_xmp_packet(1, 213, p);
    EXPECT_EQ(count_settings_namespaces(two.size() + 1, two.c_str()), 2);
    // One of these three counts. HTTPS is accepted in single quotes but not in double quotes, and
    // the last address is not a settings namespace at all.
    two += "xmlns:zqtm='https://ns.tonalvista.org/x' xmlns:zqtm=\"https://ns.tonalvista.org/x\" xmlns:zqtm='http://other/'";
    EXPECT_EQ(count_settings_namespaces(two.size() + 1, two.c_str()), 3);
    EXPECT_EQ(count_settings_namespaces(two.size(), two.c_str()), -3);
    EXPECT_EQ(count_settings_namespaces(1, ""), 0);
}

TEST(SettingsXmp, InsertIntoAnExistingPacket) {
    MethodParams p;
    default_method_params(10, &p);
    p.slot[0] = 6.5f;
    const std::string existing = settings_xmp_packet(1, 0, p, "Lens 1");
    // Mode 0 measures the insertion and needs no packet. The size equals that of the inner part,
    // code 10 plus 200, since the existing packet already has the frame.
    const int inner = insert_settings_into_xmp(0, 10, &p, 0, 0, nullptr);
    ASSERT_EQ(inner, static_cast<int>(settings_xmp_packet(1, 210, p).size()));
    // The room may be larger than needed. The merged text must then be longer by the whole room,
    // so the seven spare bytes have to be filled with something other than zeros, which would end
    // the text early.
    for (size_t extra : {size_t{0}, size_t{7}}) {
        const size_t room = static_cast<size_t>(inner) + extra;
        std::vector<char> buf(existing.begin(), existing.end());
        buf.resize(existing.size() + room + 1, '\0');
        ASSERT_EQ(insert_settings_into_xmp(1, 10, &p, existing.size(), room, buf.data()), inner);
        const std::string merged(buf.data());
        ASSERT_EQ(merged.size(), existing.size() + room);
        // The new description goes in right behind the opening rdf:RDF tag and ahead of the lens
        // description already there, and both can be read afterwards.
        EXPECT_EQ(merged.rfind("<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n<rdf:RDF xmlns:rdf="
                               "'http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n<rdf:Description rdf:about=''\nxmlns:zqtm=",
                               0),
                  0u);
        MethodParams back;
        EXPECT_GT(parse(10, merged, &back), 0);
        EXPECT_TRUE(same_bytes(back, p));
        EXPECT_EQ(lens_of(merged), "Lens 1");
    }
    // Refusals leave the packet as it was.
    std::vector<char> buf(existing.begin(), existing.end());
    buf.resize(existing.size() + static_cast<size_t>(inner), '\0');
    // The room is one byte short. It is checked before anything is moved, so the existing packet
    // stays whole.
    EXPECT_EQ(insert_settings_into_xmp(1, 10, &p, existing.size(), static_cast<size_t>(inner) - 1, buf.data()), -2);
    EXPECT_EQ(std::string(buf.data()), existing);
    const std::string plain = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n</x:xmpmeta>\n";
    std::string no_rdf = plain;
    no_rdf.resize(plain.size() + static_cast<size_t>(inner) + 1, '\0');
    // Without an rdf:RDF element there is no place to insert, and the call is refused although the
    // room would be enough.
    EXPECT_EQ(insert_settings_into_xmp(1, 10, &p, plain.size(), static_cast<size_t>(inner), no_rdf.data()), -1);
    EXPECT_EQ(std::string(no_rdf.c_str()), plain);
    EXPECT_EQ(insert_settings_into_xmp(0, 16, &p, 0, 0, nullptr), -1);
}

TEST(SettingsXmp, ExifDateToSeconds) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 6;
    tm.tm_mday = 15;
    tm.tm_hour = 13;
    tm.tm_min = 45;
    tm.tm_sec = 30;
    // -1 lets mktime work out whether daylight saving time applies. The text of an Exif date
    // carries no time zone and is taken as local time here, so the expected value is built the
    // same way and the test holds in any zone.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    int64_t seconds = 0;
    // The result is the given time minus the date in the text: a reference one hour later gives
    // 3600, and one ten seconds earlier gives -10.
    EXPECT_EQ(exif_date_to_seconds("2024:07:15 13:45:30", t + 3600, &seconds), 1);
    EXPECT_EQ(seconds, 3600);
    EXPECT_EQ(exif_date_to_seconds("2024:07:15 13:45:30", t - 10, &seconds), 1);
    EXPECT_EQ(seconds, -10);
    // -1 stands for text that does not have the form of an Exif date: wrong separators, a missing
    // time, or a year with far too many digits.
    for (const char* bad : {"", "yesterday", "2024-07-15 13:45:30", "2024:07:15", "99999999999:01:01 00:00:00"})
        EXPECT_EQ(exif_date_to_seconds(bad, t, &seconds), -1) << bad;
    // -2 stands for the right form with impossible numbers. mktime alone would not catch these,
    // since it carries month 13 over into January of the next year, so the fields need a range
    // check of their own.
    for (const char* invalid : {"0000:00:00 00:00:00", "2024:13:01 00:00:00", "2024:01:01 25:00:00"})
        EXPECT_EQ(exif_date_to_seconds(invalid, t, &seconds), -2) << invalid;
}

} // namespace
