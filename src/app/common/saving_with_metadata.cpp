#include "app/common/saving_with_metadata.h"

#include "app/common/temporary_files.h"
#include "imageio/imageio.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tv {

namespace fs = std::filesystem;

#ifndef TV_VERSION
#define TV_VERSION ""
#endif

namespace {

std::string extension_of(const std::string& path)
{
    const std::string name = fs::path(path).filename().string();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string format_text(const char* format, const std::string& text, int32_t code)
{
    std::array<char, 64> number{};
    std::snprintf(number.data(), number.size(), "%d", code);
    std::string out = format;
    if (const auto at = out.find("%@"); at != std::string::npos)
        out.replace(at, 2, text);
    if (const auto at = out.find("%d"); at != std::string::npos)
        out.replace(at, 2, number.data());
    return out;
}

// A private folder holding one link to the source photo under a neutral
// name; removed with the object.
class NeutralLink {
public:
    explicit NeutralLink(const std::string& target)
    {
        std::string pattern = temporary_folder() + "/tonalvista-tags.XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return;
        folder_ = pattern;
        // Keep a plain extension: exiftool recognises some types by it.
        std::string ext = extension_of(target);
        bool plain = !ext.empty() && ext.size() <= 8;
        for (char c : ext)
            plain = plain && std::isalnum(static_cast<unsigned char>(c));
        const std::string link = folder_ + "/source" + (plain ? "." + ext : std::string());
        if (::symlink(target.c_str(), link.c_str()) == 0)
            path_ = link;
    }
    ~NeutralLink()
    {
        if (!path_.empty())
            ::unlink(path_.c_str());
        if (!folder_.empty())
            ::rmdir(folder_.c_str());
    }
    NeutralLink(const NeutralLink&) = delete;
    NeutralLink& operator=(const NeutralLink&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

// An absolute path to a regular file (links followed), or "".
std::string absolute_regular_file(const std::string& path)
{
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    if (ec || !fs::is_regular_file(p, ec))
        return {};
    return p.string();
}

} // namespace

SaveFormat save_format_for_path(const std::string& path)
{
    const std::string ext = extension_of(path);
    if (ext == "jpg")
        return SaveFormat::Jpeg;
    if (ext == "tif")
        return SaveFormat::Tiff;
    return SaveFormat::Unknown;
}

int32_t saving_quality(const UserDefaults& defaults)
{
    const auto q = defaults.integerForKey(kGeneralQuality);
    return q && *q >= 20 && *q <= 100 ? *q : 100;
}

int32_t saving_resolution(int32_t dpi) { return dpi <= 71 ? 300 : dpi; }

std::string saving_software_text()
{
    const std::string version = TV_VERSION;
    return version.empty() ? std::string("Tonalvista Simplexa 4") : "Tonalvista " + version;
}

bool exiftool_reads_as_pattern(const std::string& path)
{
    if (path == "@")
        return true;
    const size_t n = path.size();
    auto digits = [&](size_t i) {
        while (i < n && std::isdigit(static_cast<unsigned char>(path[i])))
            ++i;
        return i;
    };
    for (size_t at = path.find('%'); at != std::string::npos; at = path.find('%', at + 1)) {
        size_t i = at + 1;
        if (i < n && (path[i] == '-' || path[i] == '+'))
            ++i;
        i = digits(i);
        if (i < n && (path[i] == '.' || path[i] == ':'))
            ++i;
        i = digits(i);
        if (i < n && (path[i] == 'l' || path[i] == 'u'))
            ++i;
        if (i < n && std::strchr("dDfFeEtgso", path[i]))
            return true;
    }
    return false;
}

std::vector<std::string> exiftool_copy_arguments(const std::string& source, const std::string& dest,
                                                 const std::string& software)
{
    return {"-overwrite_original", "-tagsfromfile", source,     "-exif:all",
            "--exif:orientation",  "--exif:XResolution",        "--exif:YResolution",
            "-GPS:all",            "-Software=" + software,     dest};
}

std::string find_program_on_path(const std::string& name, const std::string& searchPath)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    size_t start = 0;
    while (start <= searchPath.size()) {
        const size_t end = std::min(searchPath.find(':', start), searchPath.size());
        const std::string folder = searchPath.substr(start, end - start);
        start = end + 1;
        // An empty entry means the current folder, which a program found for
        // the user's photos must never come from.
        if (folder.empty() || folder[0] != '/')
            continue;
        const std::string candidate = folder + "/" + name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

int SpawnProgramRunner::run(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> args;
    args.reserve(arguments.size() + 1);
    args.push_back(program);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramRunner& spawn_program_runner()
{
    static SpawnProgramRunner runner;
    return runner;
}

MivoMiscUtils::MivoMiscUtils(SavingServices services) : services_(std::move(services))
{
    if (!services_.runner)
        services_.runner = &spawn_program_runner();
}

int32_t MivoMiscUtils::copyMetadataFrom(const std::string& sourcePhotoPath, const std::string& destPath)
{
    std::fprintf(stderr, "copyMetadataFrom:  %s  to  %s\n", sourcePhotoPath.c_str(), destPath.c_str());
    if (sourcePhotoPath.empty() || destPath.empty())
        return -1;
    std::string source = absolute_regular_file(sourcePhotoPath);
    if (source.empty()) {
        std::fprintf(stderr, "*** copyMetadataFrom: sourcePhotoPath does not exist %s\n", sourcePhotoPath.c_str());
        return -1;
    }
    const std::string dest = absolute_regular_file(destPath);
    if (dest.empty()) {
        std::fprintf(stderr, "*** copyMetadataFrom: destPath does not exist %s\n", destPath.c_str());
        return -1;
    }

    std::string tool = services_.exiftoolPath;
    if (tool.empty()) {
        const char* path = std::getenv("PATH");
        tool = find_program_on_path("exiftool", path ? path : "/usr/bin:/bin");
    }
    if (tool.empty() || ::access(tool.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "Could not find ExifTool program at  %s\n", tool.empty() ? "PATH" : tool.c_str());
        return kMetadataToolMissing;
    }

    std::optional<NeutralLink> link;
    if (exiftool_reads_as_pattern(source)) {
        link.emplace(source);
        if (link->path().empty() || exiftool_reads_as_pattern(link->path())) {
            std::fprintf(stderr, "*** copyMetadataFrom: could not make a plain name for %s\n", source.c_str());
            return -1;
        }
        source = link->path();
    }

    std::fprintf(stderr, "about to call copy_metadata with ExifTool at %s:\n", tool.c_str());
    const int status = services_.runner->run(tool, exiftool_copy_arguments(source, dest, services_.software));
    std::fprintf(stderr, "ExifTool returned: %d\n", status);
    return status;
}

int32_t MivoMiscUtils::saveProcessedImage(const Bytes* data, const std::string& savePath, const std::string& openIn,
                                          const SaveSettingsDico* settingsDico)
{
    if (!data || savePath.empty())
        return kSaveFailed;
    const int64_t bytesPerSample = bps / 8;
    const int64_t expected = int64_t(spp) * bytesPerSample * int64_t(wImage) * int64_t(hImage);
    if (expected <= 0 || int64_t(data->size()) != expected)
        return kSaveLengthMismatch;

    const SaveFormat format = save_format_for_path(savePath);
    const bool jpeg = format == SaveFormat::Jpeg;
    dpi = saving_resolution(dpi);

    MethodParams params{};
    int32_t method = 0;
    ExifRecord exif{};
    GpsRecord gps{};
    ImageDims info{};
    if (settingsDico) {
        if (settingsDico->settingsData && settingsDico->settingsData->size() == sizeof(MethodParams))
            std::memcpy(&params, settingsDico->settingsData->data(), sizeof(MethodParams));
        method = settingsDico->settingsMethod.value_or(0);
    }
    if (exifData)
        exif = *exifData;
    if (gpsData)
        gps = *gpsData;

    // A JPEG takes the high bytes of 16-bit samples; 8-bit samples go as
    // they are (a halved row length over 8-bit data would read past it).
    const bool highBytes = jpeg && bps == 16;
    info.width = wImage;
    info.height = hImage;
    info.samplesPerPixel = spp;
    info.bitsIn = bps;
    info.bitsOut = jpeg ? 8 : bps;
    info.resolutionOrRowLength = dpi;
    info.yResolution = dpi;
    const bool profileFits = profileData && iccLength > 0 && int64_t(profileData->size()) >= iccLength;
    info.iccLength = profileFits ? iccLength : 0;
    info.is16to8 = highBytes ? 1 : 0;
    info.orientation = orientation;
    const int64_t rowBytes = int64_t(spp) * wImage * bytesPerSample;
    const int32_t rowLength = int32_t(highBytes ? rowBytes / 2 : rowBytes);
    const int32_t iptcLength = iptcData && iptcLen > 0 && int64_t(iptcData->size()) >= iptcLen ? iptcLen : 0;
    const uint8_t* icc = profileFits ? profileData->data() : nullptr;
    const uint8_t* iptc = iptcLength > 0 ? iptcData->data() : nullptr;

    int32_t result = -1;
    try {
        if (jpeg)
            result = ZQwritejpg(savePath.c_str(), saving_quality(*services_.defaults), &info, rowLength, icc, &exif,
                                &gps, iptcLength, iptc, method, &params, data->data());
        else if (format == SaveFormat::Tiff)
            result = write_tiff(data->data(), &info, rowLength, icc, &exif, &gps, iptcLength, iptc, method, &params,
                                0, nullptr, savePath.c_str());
        else
            std::fprintf(stderr, "*** saveProcessedImage: no format for the extension of %s\n", savePath.c_str());
    } catch (const std::bad_alloc&) {
        return kSaveNoMemory;
    }

    UserDefaults& defaults = *services_.defaults;
    bool toolMissing = false;
    if (result >= 0 && settingsDico && !settingsDico->SourcePhotoPath.empty())
        toolMissing = copyMetadataFrom(settingsDico->SourcePhotoPath, savePath) == kMetadataToolMissing;

    defaults.setString(kLastSaveDirectory, fs::path(savePath).parent_path().string());
    defaults.setInteger(kLastSaveFormat, jpeg ? 1 : 0);

    std::error_code ec;
    if (result > 0 && fs::exists(savePath, ec)) {
        if (!openIn.empty()) {
            if (fs::exists(openIn, ec) && services_.openWith && services_.openWith(savePath, openIn))
                defaults.setString(kAppForOpeningSavedImage, fs::path(openIn).filename().string());
            defaults.setString(kCheckOpenSavedImage, "YES");
        } else {
            defaults.setString(kCheckOpenSavedImage, "NO");
        }
        defaults.synchronize();
    }

    if (result < 0) {
        show_alert({localized_string("Error"),
                    format_text(localized_string("Could not save file %@ \r\nError code: %d").c_str(), savePath,
                                result),
                    {localized_string("OK")}});
        return kSaveFailed;
    }
    if (toolMissing)
        show_alert({localized_string("Information"),
                    localized_string("The image was saved, but the camera settings and the location of the source "
                                     "photo could not be copied into it: the program exiftool is not installed "
                                     "(Debian package libimage-exiftool-perl)."),
                    {localized_string("OK")}});
    return kSaveDone;
}

} // namespace tv
