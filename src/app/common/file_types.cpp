/*
 * Sorts photo files by the text after the last dot of their name: determineTypeFichier looks it up
 * in one static table and turns the group's position into a type code, which photo_format_of_type
 * turns into the format to read.
 */
#include "app/common/file_types.h"

#include <algorithm>

namespace tv {

const std::vector<std::vector<std::string>>& file_types()
{
    // A group's position is part of its type code, so a new RAW group belongs at the end; one put
    // in the middle would renumber all that follow.
    static const std::vector<std::vector<std::string>> table = {
        {"tif", "tiff", "TIF", "TIFF"},
        {"jpg", "jpe", "JPG", "JPE", "jpeg", "JPEG"},
        {"psd", "PSD"},
        {"crw", "CRW", "cr2", "CR2", "cr3", "CR3"},
        {"nef", "NEF", "nrw", "NRW"},
        {"raf", "RAF"},
        {"orf", "ORF"},
        {"pef", "PEF"},
        {"srf", "SRF", "sr2", "SR2", "arw", "ARW"},
        {"raw", "RAW", "rw2", "RW2", "rwl", "RWL"},
        {"mrw", "MRW"},
        {"dcr", "DCR", "kdc", "KDC"},
        {"dng", "DNG"},
        {"mos", "MOS"},
        {"x3f", "X3F"},
        {"fff", "FFF", "3fr", "3FR"},
    };
    return table;
}

const std::vector<std::string>& types_for_open_panel()
{
    static const std::vector<std::string> flat = [] {
        std::vector<std::string> all;
        for (const auto& group : file_types())
            all.insert(all.end(), group.begin(), group.end());
        return all;
    }();
    return flat;
}

std::string path_file_name(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string path_extension(const std::string& path)
{
    // The dot is sought in the last component alone, so shots.d/photo has no extension.
    const std::string name = path_file_name(path);
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

int determineTypeFichier(const std::string& path)
{
    const std::string ext = path_extension(path);
    const auto& table = file_types();
    for (size_t g = 0; g < table.size(); ++g) {
        // Group 0 gives 1 and group 2 gives 3; group 3, the first RAW one, gives 3 + 8 = 11 and
        // group 15 gives 23, which keeps RAW codes above the 9 that is_raw_type tests.
        if (std::find(table[g].begin(), table[g].end(), ext) != table[g].end())
            return static_cast<int>(g) + (g < 3 ? 1 : 8);
    }
    return kTypeUnknown;
}

bool accepts_dropped_files(const std::vector<std::string>& paths, const std::vector<std::string>& extensions)
{
    if (paths.empty())
        return false;
    return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
        return std::find(extensions.begin(), extensions.end(), path_extension(p)) != extensions.end();
    });
}

PhotoFormat photo_format_of_type(int code)
{
    switch (code) {
    case kTypeTiff: return PhotoFormat::Tiff;
    case kTypeJpeg: return PhotoFormat::Jpeg;
    case kTypePsd: return PhotoFormat::Psd;
    // Codes 4 to 9 belong to no group and come out as Unknown, like 0.
    default: return is_raw_type(code) ? PhotoFormat::Raw : PhotoFormat::Unknown;
    }
}

} // namespace tv
