/*
 * Converts the parameter slots of a processing method, and a lens name, to XMP packet text and
 * back, and moves that text in and out of preset files and existing packets. Writing ends in
 * make_packet, which walks the method's settings table and then the common one, a line per key.
 * Reading finds the settings namespace, starts from the method's defaults, overwrites the slots
 * whose keys it finds and copies the block to the caller only at the end. Both directions use the
 * same Setting tables, so a changed form or key alters both. File-level data is constant; failures
 * come back as negative codes or empty strings.
 */
#include "imageio/metadata/xmp_settings.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/metadata/c_locale_numbers.h"
#include "imageio/formats/file_util.h"

namespace tv {

namespace {

using namespace std::string_view_literals;

// The Details Enhancer's one key that stores either of two slots, chosen by
// its mode: the lighting level in Light mode, the slider in Slider mode.
constexpr int kSmoothingModeSlot = setting_slot(Method::DetailsEnhancer, "SmoothingMode");
constexpr int kLightLevelSlot = setting_slot(Method::DetailsEnhancer, "Smoothing");
constexpr int kSliderSmoothingSlot = setting_slot(Method::DetailsEnhancer, "SliderSmoothing");
constexpr float kLightMode = 0.0f;
constexpr float kSliderMode = 1.0f;

// Shorter texts cannot hold a namespace declaration and one key.
constexpr size_t kMinSettingsText = 36;
// Like the limit above, this is compared with a length that includes the terminating zero, so a
// lens text needs at least 44 characters before it.
constexpr size_t kMinLensText = 45;
// The lens field of the Exif record holds 63 characters and a zero.
constexpr size_t kMaxLensChars = 63;

// The clip values of the Contrast Optimizer and the Daza Zuzuzeve are stored
// through a power curve so that the slider's useful range reads 0 to 10.
constexpr double kClipPowerOut = 0.3263790046007694;
// The reciprocal of kClipPowerOut, so reading undoes writing: slot 1.0 is written as (0.1 ^ 0.326)
// * 10, about 4.717, and (0.4717 ^ 3.064) * 10 gives 1.0 again. The ends 0 and 10 map to
// themselves. Change one exponent only together with the other.
constexpr double kClipPowerIn = 3.063922574380088;

// Light-mode smoothing levels 0 to 4; the shorter texts are padded to eight
// characters, as packets have always been written.
constexpr const char* kSmoothingTexts[5] = {"Very High", "High    ", "Medium  ", "Low     ", "Very Low"};
// A text as it may stand in a packet and the slot value it means. Texts are compared as prefixes
// of the value, so trailing padding or the closing tag does not matter.
struct LevelName {
    std::string_view text;
    float value;
};
// The reading side of kSmoothingTexts, without the padding. The values must stay equal to the
// indices of that array, or a level would change when a packet is written and read back.
constexpr LevelName kSmoothingLevels[] = {
    {"Very High", 0.0f}, {"High", 1.0f}, {"Medium", 2.0f}, {"Low", 3.0f}, {"Very Low", 4.0f}};
// Old Details Enhancer packets wrote the detail contrast as a text; the longer
// names come first because "Medium" begins "Medium High".
constexpr LevelName kOldMicrocontrast[] = {{"Medium High", -2.0f}, {"Medium Low", -6.0f}, {"Medium", -2.0f},
                                           {"High", 0.0f},         {"Very Low", -10.0f},  {"Low", -9.0f}};

// The reader looks for this exact prefix, with no blanks around the '='.
// append_settings_description writes the same spelling, so the two must change together.
constexpr std::string_view kSettingsDecl = "xmlns:zqtm=";
constexpr std::string_view kSettingsHttp = "http://ns.tonalvista.org/";
constexpr std::string_view kSettingsHttps = "https://ns.tonalvista.org/";
constexpr std::string_view kAuxDecl = "xmlns:aux=";

// ---------------------------------------------------------------- writing

bool is_xml_forbidden_control(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Lens names come from camera metadata; "Sigma 18-35mm F1.8 <A>" or a stray
// ampersand would otherwise break the whole packet for every XML reader.
void append_xml_escaped(std::string& out, std::string_view s) {
    // Works byte by byte. Bytes of a UTF-8 sequence are 0x80 or higher, so they match no case and
    // pass through unchanged.
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // XML 1.0 cannot carry these at all, not even escaped.
            if (!is_xml_forbidden_control(static_cast<unsigned char>(c)))
                out += c;
        }
    }
}

// Appends one code point as one to four bytes. For U+00E9, 0xE9 >> 6 is 3 and gives 0xC3, and the
// low six bits 0x29 give 0xA9. It checks no range itself; xml_unescaped has already refused
// surrogates and values above 0x10FFFF.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The five predefined entities and numeric references; anything else that
// starts with '&' is kept as it stands (older packets wrote lens names raw).
std::string xml_unescaped(std::string_view s) {
    // Each reference is decoded once and its result is not scanned again: "&amp;lt;" becomes
    // "&lt;", not "<". This mirrors append_xml_escaped, which escapes each character once.
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        const size_t semi = s.find(';', i);
        // The longest useful reference, "&#x10FFFF;", has its semicolon 9 characters after the
        // '&'. A semicolon further away belongs to other text, so the '&' is copied as an ordinary
        // character and scanning goes on right behind it.
        if (semi == std::string_view::npos || semi - i > 10) {
            out += s[i++];
            continue;
        }
        const std::string_view ent = s.substr(i + 1, semi - i - 1);
        bool done = true;
        if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.size() >= 2 && ent[0] == '#') {
            const bool hex = ent[1] == 'x' || ent[1] == 'X';
            // Skips "#x" or "#". An empty rest, as in "&#x;", is refused on the next lines, so the
            // reference stays as written.
            const std::string_view digits = ent.substr(hex ? 2 : 1);
            unsigned long cp = 0;
            bool ok = !digits.empty();
            for (char d : digits) {
                int v = -1;
                if (d >= '0' && d <= '9') v = d - '0';
                else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
                // Testing cp before it is multiplied keeps a long run of digits from overflowing:
                // cp is at most 0x10FFFF here, and sixteen times that still fits in 32 bits.
                if (v < 0 || cp > 0x10FFFF) { ok = false; break; }
                cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
            }
            // Zero would end the lens name early for C string users, and surrogates are not
            // characters that UTF-8 may encode. Such references are left in the text undecoded.
            ok = ok && cp != 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
            if (ok) append_utf8(out, cp);
            else done = false;
        } else {
            done = false;
        }
        // When nothing was decoded, only the '&' is consumed; the characters after it are looked
        // at in the next rounds and copied one by one.
        if (done) i = semi + 1;
        else out += s[i++];
    }
    return out;
}

// Maps any float to an index into kSmoothingTexts. The limits are handled before the cast, because
// converting NaN or a value outside the int range is undefined. Fractions are cut, so 2.7 gives 2,
// "Medium  ".
int smoothing_level_index(float v) {
    if (std::isnan(v))
        return 1; // the method's default level
    if (v <= 0.0f)
        return 0;
    if (v >= 4.0f)
        return 4;
    return static_cast<int>(v);
}

// Appends "<key>value</key>\n"; the Smoothing key is skipped when the
// smoothing mode slot holds neither mode.
void append_key_line(std::string& out, const Setting& k, const MethodParams& p) {
    // Read for each form, but the Smoothing form ignores it and takes its value from the light
    // level slot or the slider slot, whichever the mode selects.
    const float v = p.slot[k.slot];
    std::string value;
    switch (k.form) {
    case SettingForm::Fixed1: append_c_fixed(value, v, 1); break;
    case SettingForm::Fixed6: append_c_fixed(value, v, 6); break;
    case SettingForm::PowerClip:
        append_c_fixed(value, std::pow(static_cast<double>(v) * 0.1, kClipPowerOut) * 10.0, 3);
        break;
    // "No " carries a blank so that both answers take three characters. The reader only tests for
    // "Yes" and does not see the padding.
    case SettingForm::YesNo: value = v > 0.0f ? "Yes" : "No "; break;
    case SettingForm::SmoothingMode: value = p.slot[kSmoothingModeSlot] == kSliderMode ? "Slider" : "Light"; break;
    case SettingForm::Smoothing:
        if (p.slot[kSmoothingModeSlot] == kLightMode)
            value = kSmoothingTexts[smoothing_level_index(p.slot[kLightLevelSlot])];
        else if (p.slot[kSmoothingModeSlot] == kSliderMode)
            append_c_fixed(value, p.slot[kSliderSmoothingSlot], 1);
        else
            return;
        break;
    case SettingForm::ColourList:
        // One key covers eight consecutive slots from k.slot on, written as "a,b,c,..." without
        // blanks; read_colour_list accepts no blank before a comma.
        for (int i = 0; i < 8; ++i) {
            if (i > 0)
                value += ',';
            append_c_fixed(value, p.slot[k.slot + i], 1);
        }
        break;
    }
    // Nothing has been appended to out before this point, so the early return of the Smoothing
    // case leaves no half-written tag behind.
    out += '<';
    out += k.key;
    out += '>';
    out += value;
    out += "</";
    out += k.key;
    out += ">\n";
}

void append_settings_description(std::string& out, int ns_number, int method, const MethodParams& p) {
    const MethodSchema& t = method_schema(method);
    out += "<rdf:Description rdf:about=''\n";
    out += "xmlns:zqtm='";
    out += settings_namespace_uri(ns_number);
    out += "'>\n";
    out += "<zqtm:Version>6.0</zqtm:Version>\n";
    // A method without a name gets no Method key. When parse_settings meets such a packet, it
    // accepts it for mode 0 only.
    if (t.name != nullptr) {
        out += "<zqtm:Method>";
        out += t.name;
        out += "</zqtm:Method>\n";
    }
    for (const Setting& k : t.keys)
        append_key_line(out, k, p);
    for (const Setting& k : common_settings())
        append_key_line(out, k, p);
    out += "</rdf:Description>\n\n";
}

// Builds the whole packet (may throw std::bad_alloc).
std::string make_packet(int mode, int method, const MethodParams* p, std::string_view lens) {
    // Methods above 200 ask for the rdf:Description blocks alone, without the xmpmeta and RDF
    // wrapper, for use inside an existing packet. Method 204 is thus method 4 without the wrapper.
    const bool inner_only = method > 200;
    const int code = inner_only ? method - 200 : method;
    // Mode 0, used for measuring, gets the same namespace number as mode 1. A size measured with
    // mode 0 therefore matches the text that mode 1 writes.
    const int ns_number = mode >= 2 ? mode : 1;
    std::string out;
    out.reserve(4096);
    if (!inner_only) {
        out += "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n";
        out += "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n\n";
    }
    if (!lens.empty()) {
        out += "<rdf:Description rdf:about=''\n";
        out += "xmlns:aux='";
        out += kExifAuxNamespace;
        out += "'>\n";
        out += "<aux:Lens>";
        append_xml_escaped(out, lens);
        out += "</aux:Lens>\n";
        out += "</rdf:Description>\n\n";
    }
    // Code 0 writes no settings, at most the lens block. Only here is p dereferenced, which is why
    // callers may pass null parameters for method 0.
    if (code >= 1)
        append_settings_description(out, ns_number, code, *p);
    if (!inner_only) {
        out += "</rdf:RDF>\n";
        out += "</x:xmpmeta>\n";
    }
    return out;
}

// 200 is left out: it would mean code 0 without the wrapper. make_packet does not check its
// method, so its callers have to.
bool valid_build_method(int method) { return (method >= 0 && method <= 15) || (method >= 201 && method <= 215); }

// ---------------------------------------------------------------- reading

size_t find_settings_namespace(std::string_view text, size_t from) {
    // The HTTP form in either quote anywhere wins over the HTTPS form, which
    // is accepted in single quotes only.
    for (size_t p = text.find(kSettingsDecl, from); p != std::string_view::npos;
         p = text.find(kSettingsDecl, p + 1)) {
        const size_t q = p + kSettingsDecl.size();
        if (q < text.size() && (text[q] == '\'' || text[q] == '"') && text.substr(q + 1).starts_with(kSettingsHttp))
            return p;
    }
    // Reached only when the whole text from the starting offset has no HTTP form. An HTTPS
    // declaration at offset 100 therefore loses to an HTTP one at offset 900.
    for (size_t p = text.find(kSettingsDecl, from); p != std::string_view::npos;
         p = text.find(kSettingsDecl, p + 1)) {
        const size_t q = p + kSettingsDecl.size();
        if (q < text.size() && text[q] == '\'' && text.substr(q + 1).starts_with(kSettingsHttps))
            return p;
    }
    return std::string_view::npos;
}

// The test for one position, accepting the same forms as find_settings_namespace.
// count_settings_namespaces relies on it, so both must accept the same declarations, or a file
// could be counted as free of settings and still be parsed.
bool is_settings_declaration_at(std::string_view text, size_t p) {
    const size_t q = p + kSettingsDecl.size();
    if (q >= text.size())
        return false;
    const std::string_view rest = text.substr(q + 1);
    return ((text[q] == '\'' || text[q] == '"') && rest.starts_with(kSettingsHttp)) ||
           (text[q] == '\'' && rest.starts_with(kSettingsHttps));
}

// How keys are spelled in a packet: as elements, as attributes, or not known yet. parse_settings
// settles it from the spelling of the Method key; without that key each lookup tries the element
// form first.
enum class KeyForm { Element, Attribute, Either };

// What the key lookups need to know about a text. It holds a view only, so the characters must
// outlive it.
struct Packet {
    std::string_view text;
    size_t from;   // the settings namespace declaration
    KeyForm form;
    bool old_version; // major version at most 2 and minor at most 4
};

// Returns the offset of the first character of the key's value, or npos. The '>' or '=' belongs to
// the search text, so a longer key that merely begins with this one does not match.
size_t find_value_in_form(const Packet& pk, std::string_view key, bool attribute) {
    std::string needle(key);
    needle += attribute ? '=' : '>';
    const size_t p = pk.text.find(needle, pk.from);
    if (p == std::string_view::npos)
        return p;
    // The attribute value starts after its opening quote.
    const size_t v = p + needle.size() + (attribute ? 1 : 0);
    // An attribute key whose '=' is the last character would put v one past the end. It is held at
    // the end, where readers see an empty value and substr does not throw.
    return v <= pk.text.size() ? v : pk.text.size();
}

size_t find_value(const Packet& pk, std::string_view key) {
    switch (pk.form) {
    case KeyForm::Element: return find_value_in_form(pk, key, false);
    case KeyForm::Attribute: return find_value_in_form(pk, key, true);
    case KeyForm::Either: break;
    }
    const size_t v = find_value_in_form(pk, key, false);
    return v != std::string_view::npos ? v : find_value_in_form(pk, key, true);
}

// "%f" at the value, retried one character later (a quote or a space).
bool read_number(const Packet& pk, size_t at, float* out) {
    const char* end = pk.text.data() + pk.text.size();
    const char* p = pk.text.data() + at;
    // The end pointer limits both attempts, so the number does not depend on a terminating zero.
    // When both fail, the caller treats the value as text or keeps the default.
    return parse_c_float(p, end, out) || (p < end && parse_c_float(p + 1, end, out));
}

bool starts_with_at(const Packet& pk, size_t at, std::string_view what) {
    return at <= pk.text.size() && pk.text.substr(at).starts_with(what);
}

// The range is that of the slot, not of the text: read_value converts old units and the power
// curve first and tests the result.
bool acceptable(const Setting& k, double v) {
    return std::isfinite(v) && v >= k.accept_min && v <= k.accept_max;
}

// Values kept out of the block, reported once per packet.
struct Rejected {
    int count = 0;
    std::string_view first;
    // Keeps the first name as a view. The names passed in come from the settings tables and so are
    // still there when parse_settings prints the message.
    void note(std::string_view name) {
        if (count++ == 0)
            first = name;
    }
};

void store_checked(const Setting& k, std::string_view name, double v, float* slot, Rejected& rejected) {
    if (acceptable(k, v))
        *slot = static_cast<float>(v);
    else
        rejected.note(name);
}

// All eight values or none: they are collected in v and reach the block only after each one was
// read and accepted. A list cut off after five numbers leaves the eight defaults in place, without
// a message.
void read_colour_list(const Packet& pk, size_t at, const Setting& k, std::string_view name, MethodParams& w,
                      Rejected& rejected) {
    const char* end = pk.text.data() + pk.text.size();
    const char* p = pk.text.data() + at;
    float v[8];
    for (int i = 0; i < 8; ++i) {
        if (i > 0) {
            // scanf's literal ',' matches itself only, no white space before it.
            if (p >= end || *p != ',')
                return;
            ++p;
        }
        // Moves p behind the number just read, where the next round expects the comma.
        if (!parse_c_float(p, end, &v[i], &p))
            return;
    }
    for (float x : v) {
        if (!acceptable(k, x)) {
            rejected.note(name);
            return;
        }
    }
    for (int i = 0; i < 8; ++i)
        w.slot[k.slot + i] = v[i];
}

void read_value(const Packet& pk, size_t at, const Setting& k, int slot, std::string_view name,
                LegacyConversion conv, MethodParams& w, Rejected& rejected) {
    // Forms stored as texts are finished inside the switch. Those stored as numbers leave it and
    // share the conversion and range check below.
    switch (k.form) {
    // Anything but "Yes" counts as no, including an empty or damaged value. The mode and level
    // texts below differ: an unknown one keeps the default.
    case SettingForm::YesNo: w.slot[slot] = starts_with_at(pk, at, "Yes") ? 1.0f : 0.0f; return;
    case SettingForm::SmoothingMode:
        if (starts_with_at(pk, at, "Light")) w.slot[slot] = kLightMode;
        else if (starts_with_at(pk, at, "Slider")) w.slot[slot] = kSliderMode;
        return;
    case SettingForm::ColourList: read_colour_list(pk, at, k, name, w, rejected); return;
    case SettingForm::Smoothing:
        if (slot == kLightLevelSlot) {
            for (const LevelName& l : kSmoothingLevels) {
                if (starts_with_at(pk, at, l.text)) {
                    w.slot[slot] = l.value;
                    return;
                }
            }
            return;
        }
        break; // the slider: a number
    case SettingForm::Fixed1:
    case SettingForm::Fixed6:
    case SettingForm::PowerClip: break;
    }

    float x = 0.0f;
    if (!read_number(pk, at, &x)) {
        // A number is tried first, so an old packet with a numeric detail contrast is read as it
        // stands. Only text under the legacy key of an old packet goes through the table.
        if (conv == LegacyConversion::MicrocontrastText && pk.old_version) {
            for (const LevelName& l : kOldMicrocontrast) {
                if (starts_with_at(pk, at, l.text)) {
                    w.slot[slot] = l.value;
                    return;
                }
            }
        }
        return; // not a number: the default stays, the slot counts as found
    }
    double v = x;
    switch (conv) {
    // Turns the old scale 0 to 100 into -10 to 10: 50 * 0.2 - 10 gives 0, and 100 gives 10.
    case LegacyConversion::ColorSaturation: v = static_cast<double>(x) * 0.2 - 10.0; break;
    case LegacyConversion::Gamma:
        // Old gamma 1 becomes 0, 2 becomes -10 and 0.5 becomes about 6.67. Gamma 0 yields infinity
        // and a negative one NaN; store_checked turns both away, so the default stays.
        v = x > 1.0f ? -10.0 * std::log2(static_cast<double>(x)) : -(20.0 / 3.0) * std::log2(static_cast<double>(x));
        break;
    case LegacyConversion::None:
    case LegacyConversion::MicrocontrastText: break;
    }
    // Undoes the curve from append_key_line. A negative stored value gives NaN, because the
    // exponent is not whole, and is rejected like the other values out of range.
    if (k.form == SettingForm::PowerClip)
        v = std::pow(v * 0.1, kClipPowerIn) * 10.0;
    store_checked(k, name, v, &w.slot[slot], rejected);
}

void read_keys(const Packet& pk, std::span<const Setting> keys, MethodParams& w, bool (&found)[kMethodParamSlots],
               Rejected& rejected) {
    // Table order matters: of two entries for one slot, the first whose key is present decides.
    // Since found is shared between the two calls in parse_settings, the method's own keys come
    // before the common ones.
    for (const Setting& k : keys) {
        int slot = k.slot;
        if (k.form == SettingForm::Smoothing) {
            // The mode has been read by now (SmoothingMode comes first).
            if (w.slot[kSmoothingModeSlot] == kLightMode) slot = kLightLevelSlot;
            else if (w.slot[kSmoothingModeSlot] == kSliderMode) slot = kSliderSmoothingSlot;
            else continue;
        }
        if (found[slot])
            continue;
        struct Name {
            const char* text;
            LegacyConversion conv;
        };
        Name names[2] = {{k.key, LegacyConversion::None}, {nullptr, LegacyConversion::None}};
        // legacy_after tells which spelling wins when a packet holds both. If it is set, the
        // current key is tried first and the old one is a fallback; otherwise the old key has
        // priority.
        if (k.legacy != nullptr) {
            if (k.legacy_after) {
                names[1] = {k.legacy, k.conversion};
            } else {
                names[0] = {k.legacy, k.conversion};
                names[1] = {k.key, LegacyConversion::None};
            }
        }
        for (const Name& n : names) {
            if (n.text == nullptr)
                continue;
            const size_t at = find_value(pk, n.text);
            if (at == std::string_view::npos)
                continue;
            // Set as soon as the key is present, even if its value turns out unreadable or out of
            // range. A later entry for the same slot cannot replace it then.
            found[slot] = true;
            read_value(pk, at, k, slot, n.text, n.conv, w, rejected);
            break;
        }
    }
}

// "%d.%d" one or two characters after the key; 0.0 when absent.
void read_version(const Packet& pk, int* major, int* minor) {
    *major = 0;
    *minor = 0;
    // A packet without a version stays at 0.0, which parse_settings counts as an old version.
    const size_t p = pk.text.find("zqtm:Version"sv, pk.from);
    if (p == std::string_view::npos)
        return;
    const char* end = pk.text.data() + pk.text.size();
    // One character is skipped for an element, "zqtm:Version>6.0", and two for an attribute, where
    // the quote follows the '='. Trying one first keeps the first digit of an element's version
    // from being lost.
    for (size_t skip = 1; skip <= 2; ++skip) {
        const size_t at = p + 12 + skip;
        if (at >= pk.text.size())
            return;
        const char* q = pk.text.data() + at;
        int a = 0;
        if (!parse_c_int(q, end, &a, &q))
            continue;
        *major = a;
        int b = 0;
        if (q < end && *q == '.' && parse_c_int(q + 1, end, &b))
            *minor = b;
        return;
    }
}

// Returns the length of the lens name and writes it with a terminating zero, or returns 0 and
// leaves the buffer alone. The name is looked for only behind the declaration of the aux
// namespace.
int parse_lens(std::string_view text, char* lens, size_t lens_capacity) {
    const std::string_view aux(kExifAuxNamespace);
    size_t after = std::string_view::npos;
    for (size_t p = text.find(kAuxDecl); p != std::string_view::npos; p = text.find(kAuxDecl, p + 1)) {
        const size_t q = p + kAuxDecl.size();
        if (q < text.size() && (text[q] == '\'' || text[q] == '"') && text.substr(q + 1).starts_with(aux)) {
            after = q + 1 + aux.size();
            break;
        }
    }
    if (after == std::string_view::npos)
        return 0;
    for (size_t p = text.find("aux:Lens"sv, after); p != std::string_view::npos; p = text.find("aux:Lens"sv, p + 1)) {
        // Asking for '=' or '>' right after the eight characters passes over longer names such as
        // "aux:LensID".
        const size_t q = p + 8;
        if (q >= text.size() || (text[q] != '=' && text[q] != '>'))
            continue;
        size_t start = 0;
        size_t stop = std::string_view::npos;
        if (text[q] == '=') {
            // Closed by the quote that opened it (a single-quoted value must
            // not run on to some later double quote).
            const char quote = q + 1 < text.size() && text[q + 1] == '\'' ? '\'' : '"';
            // Skips the '=' and the opening quote. The check after it matters because a text
            // ending in '=' would put start one past the end.
            start = q + 2;
            if (start > text.size())
                return 0;
            stop = text.find(quote, start);
        } else {
            start = q + 1;
            stop = text.find("</aux:Lens"sv, start);
        }
        if (stop == std::string_view::npos)
            return 0; // no end: take nothing rather than the rest of the file
        // Decoded before it is measured, so the limit applies to real bytes: "&amp;" counts as
        // one. A name that is too long is refused, not cut, which also avoids splitting a UTF-8
        // sequence.
        const std::string value = xml_unescaped(text.substr(start, stop - start));
        if (value.size() > kMaxLensChars || value.size() >= lens_capacity)
            return 0;
        std::memcpy(lens, value.data(), value.size());
        lens[value.size()] = '\0';
        return static_cast<int>(value.size());
    }
    return 0;
}

// Returns 0 without a settings namespace, -5 when the packet belongs to another method than mode
// asks for, and otherwise a positive offset. With kParseMethodCode it returns the method code
// instead and does not touch params.
int parse_settings(int mode, std::string_view text, MethodParams* params) {
    const size_t ns = find_settings_namespace(text, 0);
    if (ns == std::string_view::npos)
        return 0;
    Packet pk{text, ns, KeyForm::Either, false};
    int major = 0;
    int minor = 0;
    read_version(pk, &major, &minor);
    pk.old_version = major <= 2 && minor <= 4;

    int code = 0;
    // The offset reported when there is no Method key. The added 1 keeps it above 0 even for a
    // declaration at the very start, since 0 means that no settings were found.
    size_t position = ns + 1;
    const size_t m = text.find("zqtm:Method"sv, ns);
    if (m != std::string_view::npos) {
        const size_t c = m + 11;
        const bool attribute = c < text.size() && text[c] == '=';
        pk.form = attribute ? KeyForm::Attribute : KeyForm::Element;
        // Points at the method name, behind '>' or behind '=' and the quote. The limit keeps the
        // pointers below inside a text that ends right there.
        position = std::min(c + (attribute ? 2 : 1), text.size());
        code = method_code_from_name(text.data() + position, text.data() + text.size());
        if (mode == kParseMethodCode)
            return code;
        if (code != mode)
            return -5;
    } else {
        if (mode != 0)
            return -5;
    }

    // Filled apart from the caller's block, so a return of -5 leaves *params as it was. Keys
    // missing from the packet keep the defaults set here.
    MethodParams w;
    default_method_params(code, &w);
    bool found[kMethodParamSlots] = {};
    Rejected rejected;
    // The method's table must be read before the common one: its entries then claim their slots
    // first, and the smoothing mode is known when the level is read.
    read_keys(pk, method_schema(code).keys, w, found, rejected);
    read_keys(pk, common_settings(), w, found, rejected);
    // Rejected values do not make the read fail; the packet still loads with defaults in those
    // slots. The name is printed with its length because a string_view need not end in a zero.
    if (rejected.count > 0)
        std::fprintf(stderr, "parse_xmp_settings - %d values not finite or beyond +-1000 (first: %.*s), defaults kept\n",
                     rejected.count, static_cast<int>(rejected.first.size()), rejected.first.data());
    *params = w;
    return static_cast<int>(position);
}

// ---------------------------------------------------------- well-formed

bool is_xml_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An XML name as packets use them ("zqtm:Strength", "rdf:about"): anything
// up to a blank or one of the characters that end a name; bytes of UTF-8
// sequences count as name characters.
size_t xml_name_end(std::string_view s, size_t i) {
    constexpr std::string_view kStops = "/>=<'\"&";
    size_t j = i;
    while (j < s.size() && !is_xml_blank(s[j]) && kStops.find(s[j]) == std::string_view::npos)
        ++j;
    // Returning i means that there is no name here; callers compare the result with their start. j
    // == i is tested first because i may be the end of the text, where s[i] must not be read.
    if (j == i || (s[i] >= '0' && s[i] <= '9') || s[i] == '-' || s[i] == '.')
        return i;
    return j;
}

size_t skip_xml_blanks(std::string_view s, size_t i) {
    while (i < s.size() && is_xml_blank(s[i]))
        ++i;
    return i;
}

// Whether the text is one well-formed XML document: a single root element,
// every start tag closed by its own end tag in order, attribute values
// quoted, comments, processing instructions, CDATA and a document type
// closed, no zero byte, nothing but blanks outside the root. A preset cut
// short or with a tag left open reads as the method's defaults for every key
// after the cut, which a photographer would take for the preset itself; XMP
// is XML, so such a file is refused rather than guessed at.
bool well_formed_xml(std::string_view s) {
    if (s.find('\0') != std::string_view::npos)
        return false;
    // A UTF-8 byte order mark is skipped, as it would otherwise count as text outside the root
    // element.
    size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    // The names of the elements still open, innermost last. They are views into s, so nothing is
    // copied.
    std::vector<std::string_view> open;
    bool root_seen = false;
    while (i < s.size()) {
        if (s[i] != '<') {
            const size_t next = std::min(s.find('<', i), s.size());
            // Text between tags is accepted unread inside an element. Outside the root only blanks
            // may stand, so a packet followed by stray characters is refused.
            if (open.empty())
                for (size_t k = i; k < next; ++k)
                    if (!is_xml_blank(s[k]))
                        return false;
            i = next;
            continue;
        }
        const std::string_view rest = s.substr(i);
        size_t end = std::string_view::npos;
        if (rest.starts_with("<!--")) {
            end = s.find("-->", i + 4);
            if (end == std::string_view::npos)
                return false;
            i = end + 3;
        } else if (rest.starts_with("<?")) {
            end = s.find("?>", i + 2);
            if (end == std::string_view::npos)
                return false;
            i = end + 2;
        } else if (rest.starts_with("<![CDATA[")) {
            end = s.find("]]>", i + 9);
            // CDATA is character data and so may stand only inside an element, while comments and
            // processing instructions are also accepted outside the root.
            if (open.empty() || end == std::string_view::npos)
                return false;
            i = end + 3;
        } else if (rest.starts_with("<!DOCTYPE")) {
            // No internal subset: a preset never carries one.
            end = s.find('>', i);
            // root_seen is set from the first start tag on, so a document type is accepted only
            // ahead of the root element.
            if (root_seen || end == std::string_view::npos || s.substr(i, end - i).find('[') != std::string_view::npos)
                return false;
            i = end + 1;
        } else if (rest.starts_with("</")) {
            const size_t name_end = xml_name_end(s, i + 2);
            const size_t close = skip_xml_blanks(s, name_end);
            // The end tag must name the innermost open element: "<a><b></a>" fails here because b
            // is on top of the stack. Blanks are allowed after the name but not before it.
            if (name_end == i + 2 || close >= s.size() || s[close] != '>' || open.empty() ||
                open.back() != s.substr(i + 2, name_end - i - 2))
                return false;
            open.pop_back();
            i = close + 1;
        } else {
            const size_t name_end = xml_name_end(s, i + 1);
            // With nothing open and a root already seen, this tag would begin a second root.
            if (name_end == i + 1 || (open.empty() && root_seen))
                return false;
            const std::string_view name = s.substr(i + 1, name_end - i - 1);
            size_t j = name_end;
            for (;;) {
                const size_t k = skip_xml_blanks(s, j);
                if (k >= s.size())
                    return false;
                if (s[k] == '>') {
                    open.push_back(name);
                    i = k + 1;
                    break;
                }
                // An empty element such as "<a/>" is complete at once and never goes on the stack.
                // As the root it still counts, through root_seen below.
                if (s[k] == '/') {
                    if (k + 1 >= s.size() || s[k + 1] != '>')
                        return false;
                    i = k + 2;
                    break;
                }
                // An attribute: blank before it, name, '=', a quoted value
                // without '<'.
                const size_t attr_end = xml_name_end(s, k);
                // j is where the previous attribute or the tag name ended. k == j means that no
                // blank separates the two, as in a='1'b='2', which XML does not allow.
                if (k == j || attr_end == k)
                    return false;
                const size_t eq = skip_xml_blanks(s, attr_end);
                if (eq >= s.size() || s[eq] != '=')
                    return false;
                const size_t q = skip_xml_blanks(s, eq + 1);
                if (q >= s.size() || (s[q] != '\'' && s[q] != '"'))
                    return false;
                // The value runs to the same kind of quote that opened it, so "it's" in double
                // quotes is one value. A '>' inside it does not end the tag.
                const size_t q_end = s.find(s[q], q + 1);
                if (q_end == std::string_view::npos || s.substr(q + 1, q_end - q - 1).find('<') != std::string_view::npos)
                    return false;
                j = q_end + 1;
            }
            root_seen = true;
        }
    }
    // A text of blanks and comments alone has no root and fails; so does one that ends while an
    // element is open.
    return root_seen && open.empty();
}

// The checks every reader of a packet text starts with (text_length counts
// the terminating zero): -1 for a null text, 0 for an empty one, -3 when the
// last byte is not a zero; 1 when the text may be read.
int check_packet_text(size_t text_length, const char* text) {
    if (text == nullptr)
        return -1;
    if (text_length == 0)
        return 0;
    if (text[text_length - 1] != '\0')
        return -3;
    return 1;
}

} // namespace

// Number 1 ends the name in "settings01" and 12 in "settings12". The reader compares only the
// beginning of the address, so it accepts any number.
std::string settings_namespace_uri(int number) {
    // kSettingsNamespacePattern without printf: "%02d" pads to two digits.
    std::string uri = "http://ns.tonalvista.org/tonalvista_settings";
    if (number >= 0 && number < 10)
        uri += '0';
    uri += std::to_string(number); // integers carry no locale
    return uri;
}

// Returns the packet's length without a terminating zero. Mode 0 only measures and may be called
// without a buffer; from mode 1 on the text is copied, and from 2 on mode also becomes the
// namespace number. If the text does not fit, the result is -2 and out is not touched.
int build_settings_xmp(int mode, int method, const MethodParams* params, int lens_length, const char* lens,
                       char* out, size_t out_capacity) {
    if (mode < 0 || !valid_build_method(method) || lens_length < 0 || (lens_length > 0 && lens == nullptr))
        return -1;
    // The remainder is the method code for both forms: 4 and 204 give 4 and need parameters, while
    // 0 writes no settings and does without.
    if ((method % 200) >= 1 && params == nullptr)
        return -1;
    if (mode >= 1 && out == nullptr)
        return -1;
    try {
        const std::string_view lens_text =
            lens_length > 0 ? std::string_view(lens, ::strnlen(lens, static_cast<size_t>(lens_length)))
                            : std::string_view();
        const std::string packet = make_packet(mode, method, params, lens_text);
        if (packet.size() > static_cast<size_t>(INT_MAX))
            return -2;
        if (mode >= 1) {
            if (packet.size() > out_capacity)
                return -2;
            std::memcpy(out, packet.data(), packet.size());
            // A packet that fills the buffer exactly is a success without a terminating zero.
            // Callers that want a C string must offer at least one byte more than the measured
            // size.
            if (packet.size() < out_capacity)
                out[packet.size()] = '\0';
        }
        return static_cast<int>(packet.size());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "build_settings_xmp - out of memory\n");
        return -4;
    }
}

std::string settings_xmp_packet(int mode, int method, const MethodParams& params, std::string_view lens) {
    if (mode < 0 || !valid_build_method(method))
        return {};
    try {
        // The lens name ends at its first zero byte, as in build_settings_xmp. Without one, find
        // gives npos and the minimum is the full size.
        return make_packet(mode, method, &params, lens.substr(0, std::min(lens.size(), lens.find('\0'))));
    } catch (const std::bad_alloc&) {
        return {};
    }
}

int parse_xmp_settings(int mode, size_t text_length, const char* text, char* lens, size_t lens_capacity,
                       MethodParams* params) {
    // Any result but 1 ends the call. An empty text thus returns 0, the same answer as a text
    // without settings.
    if (const int rc = check_packet_text(text_length, text); rc != 1)
        return rc;
    // Positions are reported as int; no settings packet comes near this.
    if (text_length > static_cast<size_t>(INT_MAX))
        return -1;
    if (mode == kParseLens) {
        // The lens mode needs a buffer and ignores params. The other modes need params, except for
        // kParseMethodCode, which only reports a code.
        if (lens == nullptr || lens_capacity == 0)
            return -1;
    } else if (mode < kParseMethodCode || (mode != kParseMethodCode && params == nullptr)) {
        return -1;
    }
    if (text_length < (mode == kParseLens ? kMinLensText : kMinSettingsText))
        return 0;
    // Searches stop at the first zero byte, as the C string functions would.
    const std::string_view sv(text, ::strnlen(text, text_length));
    try {
        if (mode == kParseLens)
            return parse_lens(sv, lens, lens_capacity);
        return parse_settings(mode, sv, params);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "parse_xmp_settings - out of memory\n");
        return -4;
    }
}

int read_settings_file(const char* path, int mode, MethodParams* params) {
    // The lens mode is refused because this function has no lens buffer to pass on to the parser.
    if (path == nullptr || mode == kParseLens)
        return -1;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return -1;
    int result = 0;
    try {
        std::vector<char> data;
        char chunk[65536];
        for (;;) {
            const size_t n = std::fread(chunk, 1, sizeof chunk, f);
            // Tested before the chunk is added, so the collected data never grows beyond the
            // limit, however long the file is.
            if (data.size() + n > kMaxSettingsFileBytes) {
                std::fprintf(stderr, "read_settings_file - file too large for a preset\n");
                result = -4;
                break;
            }
            data.insert(data.end(), chunk, chunk + n);
            // A short read means the end of the file or an error, and ferror tells them apart. A
            // file of exactly 65536 bytes takes a second read, which returns 0.
            if (n < sizeof chunk) {
                if (std::ferror(f))
                    result = -2;
                break;
            }
        }
        if (result == 0) {
            // The parser takes the last byte for the terminating zero and returns -3 without it.
            // The XML check leaves this byte out again, as it refuses any zero.
            data.push_back('\0');
            // Checked before the parser runs, which would otherwise fill
            // *params from the readable part.
            const bool damaged = count_settings_namespaces(data.size(), data.data()) > 0 &&
                                 !well_formed_xml(std::string_view(data.data(), data.size() - 1));
            if (damaged) {
                // The check applies only to files that declare the settings namespace. Others go
                // on to the parser and get its ordinary answer for a text without settings.
                std::fprintf(stderr, "read_settings_file - the file is not well-formed XML (cut short or a tag left open)\n");
                result = kSettingsFileDamaged;
            } else {
                result = parse_xmp_settings(mode, data.size(), data.data(), nullptr, 0, params);
            }
        }
    } catch (const std::bad_alloc&) {
        result = -4;
    }
    // Stands behind the handler so that the file is closed after running out of memory as well.
    std::fclose(f);
    return result;
}

int write_settings_file(const char* path, int method, const MethodParams* params) {
    if (path == nullptr || params == nullptr)
        return -1;
    // Only complete packets with settings are written as presets, so method 0 and the forms above
    // 200 are refused here although make_packet knows them.
    if (method < 1 || method > 15)
        return -2;
    try {
        const std::string packet = make_packet(1, method, params, {});
        ReplacementFile out;
        if (!out.open(path)) {
            std::fprintf(stderr, "write_settings_file - cannot create the preset file\n");
            return -1;
        }
        // Written and forced to the disk in full before it replaces the old
        // preset, so a full disk or a crash never leaves a half preset under
        // the name.
        const bool ok = std::fwrite(packet.data(), 1, packet.size(), out.file()) == packet.size();
        if (ok && out.commit(true))
            return 1;
        std::fprintf(stderr, "write_settings_file - write failed\n");
        return -3;
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

int count_settings_namespaces(size_t text_length, const char* text) {
    // An unusable text returns its negative code and not a count, so callers must compare with >
    // 0, as read_settings_file does.
    if (const int rc = check_packet_text(text_length, text); rc != 1)
        return rc;
    const std::string_view sv(text, ::strnlen(text, text_length));
    int count = 0;
    for (size_t p = sv.find(kSettingsDecl); p != std::string_view::npos; p = sv.find(kSettingsDecl, p + 1))
        if (is_settings_declaration_at(sv, p) && count < INT_MAX)
            ++count;
    return count;
}

// Inserts the settings block right behind the opening RDF tag. The text grows by room, not by the
// size of the block, so the buffer must hold at least existing_length + room bytes. The result is
// the size of the block alone; on an error the packet is unchanged.
int insert_settings_into_xmp(int mode, int method, const MethodParams* params, size_t existing_length,
                             size_t room, char* packet) {
    if (method < 1 || method > 15 || params == nullptr)
        return -1;
    try {
        const std::string inner = make_packet(1, method + 200, params, {});
        // Mode 0 reports the room needed, without looking at packet, so a caller can size its
        // buffer first.
        if (mode == 0)
            return static_cast<int>(inner.size());
        if (packet == nullptr)
            return -1;
        const std::string_view sv(packet, existing_length);
        const size_t meta = sv.find("<x:xmpmeta"sv);
        // Each search starts where the last one succeeded, and a failed one passes its npos on.
        // The single test below then covers all three.
        const size_t rdf = meta == std::string_view::npos ? meta : sv.find("<rdf:RDF"sv, meta);
        const size_t close = rdf == std::string_view::npos ? rdf : sv.find('>', rdf);
        if (close == std::string_view::npos) {
            std::fprintf(stderr, "insert_settings_into_xmp - packet without xmpmeta or RDF opening line\n");
            return -1;
        }
        // An existing line break after the tag stays in front of the block, so the block begins on
        // its own line.
        size_t at = close + 1;
        if (at < sv.size() && sv[at] == '\n')
            ++at;
        if (inner.size() > room)
            return -2;
        // Opens a gap of room bytes; the two ranges may overlap, hence memmove. With a block of
        // 1000 bytes and a room of 1200, the last 200 bytes of the gap become blanks.
        std::memmove(packet + at + room, packet + at, existing_length - at);
        std::memcpy(packet + at, inner.data(), inner.size());
        // Blank space between elements is harmless to every XMP reader.
        std::memset(packet + at + inner.size(), ' ', room - inner.size());
        return static_cast<int>(inner.size());
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

// Stores how many seconds the date lies before when: one hour earlier gives 3600, and a later date
// gives a negative number. The result is 1, or -1 for a null pointer or unreadable text and -2 for
// a date that cannot be used; *seconds is written only on success.
int exif_date_to_seconds(const char* text, std::time_t when, int64_t* seconds) {
    if (text == nullptr || seconds == nullptr)
        return -1;
    // Exif dates are 19 characters; anything longer is not looked at.
    const char* p = text;
    const char* end = text + ::strnlen(text, 64);
    int f[6] = {};
    // The character expected before each number: none before the year, and the blank before the
    // hour is left to the number parser.
    const char seps[6] = {0, ':', ':', ' ', ':', ':'};
    for (int i = 0; i < 6; ++i) {
        if (seps[i] == ':') {
            if (p >= end || *p != ':')
                return -1;
            ++p;
        }
        // The ' ' of "%d:%d:%d %d:%d:%d" matches any white space, and %d
        // skips it anyway.
        if (!parse_c_int(p, end, &f[i], &p))
            return -1;
    }
    const int year = f[0], month = f[1], day = f[2], hour = f[3], minute = f[4], second = f[5];
    // Cameras without a clock write "0000:00:00 00:00:00".
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return -2;
    // mktime takes the fields as local time, counts years from 1900 and months from 0. With
    // tm_isdst at -1 it decides itself whether daylight saving time applies on that date.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // -1 is how mktime reports a time it cannot represent.
    if (t == static_cast<std::time_t>(-1))
        return -2;
    *seconds = static_cast<int64_t>(when) - static_cast<int64_t>(t);
    return 1;
}

// Returns an empty string when there is nothing to save, when the method is not valid or when
// building fails. A lens name without a method still gives a packet, holding the lens block alone.
std::string build_saved_settings_packet(int32_t method, const MethodParams* params, const ExifRecord* exif)
{
    char lens[64] = {};
    // Copies 63 bytes whatever the length of the name, so that many must be readable. The last
    // byte of the zeroed array stays zero and ends a name that fills the field.
    if (exif)
        std::memcpy(lens, exif->lens(), 63);
    const int lens_length = int(std::strlen(lens));
    std::string packet;
    if (method <= 0 && lens_length == 0)
        return packet;
    MethodParams defaults{};
    // The defaults live in this function because params points at them until both builds are done.
    if (!params) {
        default_method_params(method, &defaults);
        params = &defaults;
    }
    // Measured first and built second. Both calls must get the same arguments, and mode 0 and mode
    // 1 use the same namespace number, so the sizes agree.
    const int size = build_settings_xmp(0, method, params, lens_length, lens, nullptr, 0);
    if (size > 0) {
        // The extra byte takes the terminating zero of the second call and is cut off again by the
        // resize, so the string holds the packet alone.
        packet.assign(size_t(size) + 1, '\0');
        if (build_settings_xmp(1, method, params, lens_length, lens, packet.data(), packet.size()) == size)
            packet.resize(size_t(size));
        else
            packet.clear();
    }
    return packet;
}

} // namespace tv
