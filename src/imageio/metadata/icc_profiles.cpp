#include "imageio/metadata/icc_profiles.h"

#include "imageio/formats/file_util.h"

#include <lcms2.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

namespace tv {

namespace fs = std::filesystem;

namespace {

std::mutex& dir_mutex()
{
    static std::mutex m;
    return m;
}

std::string& configured_dir()
{
    static std::string dir;
    return dir;
}

} // namespace

int32_t icc_display_gamma(const uint8_t* profile, int32_t length, float* gamma)
{
    if (!gamma || length < 0 || (length > 0 && !profile))
        return -1;

    // The length field: the first 4 bytes, or as many as there are, read as a
    // big-endian number whose missing low bytes are zero.
    uint32_t declared = 0;
    for (int32_t i = 0; i < 4; ++i)
        declared = (declared << 8) | (i < length ? uint32_t(profile[i]) : 0u);
    if (declared != uint32_t(length))
        return -1;

    if (length < 13) {
        *gamma = 2.2f;
        return 0;
    }

    float result = 2.2f;
    int32_t pos = 0;
    for (; pos <= length - 13; ++pos) {
        const uint8_t* p = profile + pos;
        if (p[1] == 'T' && p[2] == 'R' && p[3] == 'C' && (p[0] == 'r' || p[0] == 'g' || p[0] == 'b')) {
            const uint64_t offset = fileio::load_be32(p + 4);
            // Curve header (8), entry count (4) and one u8.8 entry (2) must
            // lie inside the profile; a tag pointing elsewhere means 2.2.
            if (offset + 14 <= uint64_t(length)) {
                const uint8_t* curve = profile + offset;
                if (fileio::load_be32(curve + 8) == 1)
                    result = float(curve[12]) + float(curve[13]) / 256.0f;
            }
            break;
        }
    }
    *gamma = result;
    return pos + 1;
}

namespace {

// The colour-space name found first at the positions 0 to count - 1 of a
// description whose text and what follows it in the profile are `available`
// bytes (4 "sRGB", 9 "Adobe RGB", 12 "ProPhoto RGB" copied to out); else its
// first 32 bytes, no further than those available, copied: 32.
int32_t name_description(const char* text, int32_t count, int32_t available, char* out)
{
    static const struct {
        const char* name;
        int32_t size;
    } kNames[] = {{"sRGB", 4}, {"Adobe RGB", 9}, {"ProPhoto RGB", 12}};
    for (int32_t j = 0; j < count; ++j)
        for (const auto& n : kNames)
            // A count that runs past the end of the profile must not make us
            // read past it.
            if (int64_t(j) + n.size <= available && std::memcmp(text + j, n.name, size_t(n.size)) == 0) {
                std::memcpy(out, n.name, size_t(n.size));
                return n.size;
            }
    std::memcpy(out, text, size_t(std::min(available, 32)));
    return 32;
}

// The text of a version 4 description: the 'desc' tag of the tag table,
// typed 'mluc' (records of language, country, length and offset, then
// UTF-16 text), in its first English record or else its first, each
// character outside ASCII as '?'. Empty when the profile has no such tag or
// its bytes do not lie inside the profile.
std::string mluc_description(const uint8_t* profile, uint32_t length)
{
    constexpr uint32_t kTable = 128;
    if (length < kTable + 4)
        return {};
    const uint64_t count = fileio::load_be32(profile + kTable);
    if (kTable + 4 + count * 12 > length)
        return {};
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = profile + kTable + 4 + 12 * i;
        if (std::memcmp(entry, "desc", 4) != 0)
            continue;
        const uint64_t at = fileio::load_be32(entry + 4), size = fileio::load_be32(entry + 8);
        if (size < 16 || at + size > length)
            return {};
        const uint8_t* tag = profile + at;
        const uint64_t records = fileio::load_be32(tag + 8), recordSize = fileio::load_be32(tag + 12);
        if (std::memcmp(tag, "mluc", 4) != 0 || records == 0 || recordSize < 12 || records > (size - 16) / recordSize)
            return {};
        const uint8_t* chosen = tag + 16;
        for (uint64_t r = 0; r < records; ++r)
            if (std::memcmp(tag + 16 + r * recordSize, "en", 2) == 0) {
                chosen = tag + 16 + r * recordSize;
                break;
            }
        const uint64_t bytes = fileio::load_be32(chosen + 4), from = fileio::load_be32(chosen + 8);
        if (from + bytes > size)
            return {};
        std::string text;
        for (uint64_t k = 0; k + 1 < bytes; k += 2) {
            const unsigned unit = unsigned(tag[from + k]) << 8 | tag[from + k + 1];
            if (unit == 0)
                break;
            text.push_back(unit < 0x80 ? char(unit) : '?');
        }
        return text;
    }
    return {};
}

} // namespace

int32_t icc_profile_description(int32_t length, const uint8_t* profile, char* out)
{
    if (!out)
        return -1;
    std::memset(out, 0, 32);
    if (length <= 48 || !profile)
        return -1;

    for (int32_t pos = 32; pos < length - 16; ++pos) {
        const uint8_t* p = profile + pos;
        if (std::memcmp(p, "desc", 4) != 0 || fileio::load_be32(p + 4) != 0 || p[8] != 0 || p[9] != 0 || p[10] != 0)
            continue;
        const int32_t text = pos + 12;
        return name_description(reinterpret_cast<const char*>(profile + text), p[11], length - text, out);
    }
    // A version 4 profile, such as Little CMS's own sRGB, describes itself in
    // a 'mluc' text: unread, its sRGB profile was saved beside an Exif
    // ColorSpace of "uncalibrated".
    const std::string text = mluc_description(profile, uint32_t(length));
    if (text.empty())
        return -1;
    const auto count = int32_t(std::min<size_t>(text.size(), INT32_MAX));
    return name_description(text.data(), count, count, out);
}

const char* icc_resource_file_name(int32_t index)
{
    static const char* const kNames[] = {"sRGB Profile.icc", "AdobeRGB1998.icc", "ProPhoto.icm"};
    if (index < 0 || index > 2)
        return nullptr;
    return kNames[index];
}

void set_icc_resource_dir(const std::string& folder)
{
    const std::lock_guard<std::mutex> lock(dir_mutex());
    configured_dir() = folder;
}

std::string icc_resource_path(int32_t index)
{
    const char* name = icc_resource_file_name(index);
    if (!name)
        return {};
    std::error_code ec;
    auto found = [&](const fs::path& dir) {
        const fs::path p = dir / name;
        return fs::is_regular_file(p, ec) ? p.string() : std::string();
    };

    std::string configured;
    {
        const std::lock_guard<std::mutex> lock(dir_mutex());
        configured = configured_dir();
    }
    if (!configured.empty())
        return found(configured);

    if (const char* env = std::getenv("TONALVISTA_RESOURCE_DIR"); env && *env)
        return found(fs::path(env) / "icc");

    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    fs::path dir = exe.parent_path();
    if (std::string p = found(dir.parent_path() / "share" / "tonalvista" / "icc"); !p.empty())
        return p;
    for (int up = 0; up <= 4 && !dir.empty(); ++up) {
        if (std::string p = found(dir / "resources" / "icc"); !p.empty())
            return p;
        if (dir == dir.parent_path())
            break;
        dir = dir.parent_path();
    }
    return {};
}

int32_t extract_profile(int32_t index, int32_t length, uint8_t* buffer)
{
    if (index < 0)
        return -2;
    if (index > 2)
        return index > INT32_MAX - 10 ? INT32_MIN : -(index + 10);
    if (length < 0 || (length > 0 && !buffer))
        return -1;

    const std::string path = icc_resource_path(index);
    if (path.empty())
        return -2;
    fileio::FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return -2;
    uint8_t head[4];
    if (std::fread(head, 1, 4, f.get()) != 4)
        return -3;
    if (std::fseek(f.get(), 0, SEEK_SET) != 0)
        return -3;
    // Read into scratch first: a short file must leave the caller's buffer as
    // it was.
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[size_t(length) + 1]);
    if (!scratch)
        return -4;
    if (std::fread(scratch.get(), 1, size_t(length), f.get()) != size_t(length))
        return -5;
    if (length > 0)
        std::memcpy(buffer, scratch.get(), size_t(length));
    return length;
}

int32_t application_profile(int32_t index, std::vector<uint8_t>* out)
{
    if (!out)
        return -1;
    out->clear();
    uint8_t head[4];
    const int32_t got = extract_profile(index, 4, head);
    if (got < 0)
        return got;
    const uint32_t length = fileio::load_be32(head);
    // The shipped profiles are a few kilobytes; a header claiming more is not one of them.
    if (length < 128 || length > (1u << 20))
        return -5;
    std::vector<uint8_t> profile(length);
    const int32_t read = extract_profile(index, int32_t(length), profile.data());
    if (read < 0)
        return read;
    *out = std::move(profile);
    return int32_t(length);
}

namespace {

// Every tag of the table lies inside the profile, after the table, and
// holds at least its type signature and reserved word. Little CMS skips a
// tag that does not when it opens the profile and reads tags only when they
// are used, so a profile whose tags all point outside it opens; a reader
// that reads the table (exiftool: "Bad ICC_Profile table") or uses the
// missing tags cannot take it.
bool icc_tags_lie_inside(const uint8_t* profile, size_t length)
{
    constexpr uint64_t kHeaderBytes = 128, kEntryBytes = 12, kTagTypeBytes = 8;
    if (length < kHeaderBytes + 4)
        return false;
    const uint64_t count = fileio::load_be32(profile + kHeaderBytes);
    const uint64_t tableEnd = kHeaderBytes + 4 + count * kEntryBytes; // 64 bits: no wrap
    if (tableEnd > length)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = profile + kHeaderBytes + 4 + i * kEntryBytes;
        const uint64_t offset = fileio::load_be32(entry + 4), size = fileio::load_be32(entry + 8);
        if (offset < tableEnd || size < kTagTypeBytes || offset + size > length)
            return false;
    }
    return true;
}

// Header fields (ICC.1, 7.2), read as the 32-bit numbers the file stores
// and compared with the signatures a photo's profile may carry there. They
// are never taken as Little CMS's enumerations (cmsGetColorSpace and the
// like): a file may hold any value, 0xAEC14220 as its colour space in a
// fuzzed PSD, and loading one that no enumerator covers is undefined.
constexpr size_t kClassAt = 12, kColourSpaceAt = 16, kConnectionSpaceAt = 20;
constexpr uint32_t signature(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

// Profiles that turn device colours into the connection space: input,
// display, output and colour-space profiles. A device link or an abstract
// profile has no device colours of its own and a named-colour profile names
// colours instead of describing samples; any other value is a damaged
// header, which Little CMS takes when it is zero, and Qt's reader, which
// converts the screens' images, refuses.
bool describes_device_colours(uint32_t deviceClass)
{
    return deviceClass == signature("scnr") || deviceClass == signature("mntr") || deviceClass == signature("prtr") ||
           deviceClass == signature("spac");
}

bool connects_through_xyz_or_lab(uint32_t space) { return space == signature("XYZ ") || space == signature("Lab "); }

// A transform from the profile to sRGB, which reads every tag the colours
// need. Relative colorimetric, which every profile answers (a table-based
// one through its perceptual table when it has no other), built as it
// stands, without Little CMS's optimisation: 0.5-0.7 ms a profile for our
// three, against 8-10 ms optimised (measured); a photo's profile is judged
// once, where the photo is described.
bool takes_samples_to_srgb(cmsContext context, cmsHPROFILE opened, cmsUInt32Number format)
{
    const cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context);
    if (!srgb)
        return false;
    const cmsHTRANSFORM t = cmsCreateTransformTHR(context, opened, format, srgb, TYPE_RGB_16,
                                                  INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    if (t)
        cmsDeleteTransform(t);
    cmsCloseProfile(srgb);
    return t != nullptr;
}

} // namespace

bool icc_profile_is_usable(const uint8_t* profile, size_t length, IccColour colour)
{
    constexpr size_t kHeaderBytes = 128;
    if (!profile || length < kHeaderBytes || length > UINT32_MAX)
        return false;
    const bool grey = colour == IccColour::Grey;
    const uint32_t declared = fileio::load_be32(profile), space = fileio::load_be32(profile + kColourSpaceAt);
    if (declared != length || space != signature(grey ? "GRAY" : "RGB ") ||
        !describes_device_colours(fileio::load_be32(profile + kClassAt)) ||
        !connects_through_xyz_or_lab(fileio::load_be32(profile + kConnectionSpaceAt)) ||
        !icc_tags_lie_inside(profile, length))
        return false;
    // A context of its own, so that Little CMS's complaints about a bad
    // profile stay quiet and no process-wide handler is changed under
    // another thread.
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (!context)
        return false;
    cmsSetLogErrorHandlerTHR(context, [](cmsContext, cmsUInt32Number, const char*) {});
    const cmsHPROFILE opened = cmsOpenProfileFromMemTHR(context, profile, cmsUInt32Number(length));
    const bool usable = opened && takes_samples_to_srgb(context, opened, grey ? TYPE_GRAY_16 : TYPE_RGB_16);
    if (opened)
        cmsCloseProfile(opened);
    cmsDeleteContext(context);
    return usable;
}

int32_t convert_rgb8(const uint8_t* from, size_t fromLength, const uint8_t* to, size_t toLength, uint8_t* pixels,
                     size_t count)
{
    if (!from || !to || (!pixels && count > 0) || !icc_profile_is_usable(from, fromLength, IccColour::Rgb) ||
        !icc_profile_is_usable(to, toLength, IccColour::Rgb))
        return -1;
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (!context)
        return -1;
    cmsSetLogErrorHandlerTHR(context, [](cmsContext, cmsUInt32Number, const char*) {});
    const cmsHPROFILE source = cmsOpenProfileFromMemTHR(context, from, cmsUInt32Number(fromLength));
    const cmsHPROFILE target = cmsOpenProfileFromMemTHR(context, to, cmsUInt32Number(toLength));
    const cmsHTRANSFORM t = source && target ? cmsCreateTransformTHR(context, source, TYPE_RGB_8, target, TYPE_RGB_8,
                                                                     INTENT_RELATIVE_COLORIMETRIC, 0)
                                             : nullptr;
    if (t) {
        // In slices: Little CMS counts pixels in 32 bits.
        constexpr size_t kSlice = size_t(1) << 24;
        for (size_t done = 0; done < count; done += kSlice) {
            const size_t n = std::min(kSlice, count - done);
            cmsDoTransform(t, pixels + 3 * done, pixels + 3 * done, cmsUInt32Number(n));
        }
        cmsDeleteTransform(t);
    }
    if (source)
        cmsCloseProfile(source);
    if (target)
        cmsCloseProfile(target);
    cmsDeleteContext(context);
    return t ? 1 : -1;
}

} // namespace tv
