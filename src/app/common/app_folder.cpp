/*
 * Composes the path of the program's data folder from the environment; nothing here creates the
 * folder.
 */
#include "app/common/app_folder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tv {

namespace fs = std::filesystem;

std::string user_data_folder(const char* xdgDataHome, const char* home, const std::string& temporaryFolder)
{
    // The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
    if (xdgDataHome && xdgDataHome[0] == '/')
        return xdgDataHome;
    // An empty HOME counts as unset; otherwise the result would be the relative path .local/share.
    if (home && home[0] != '\0')
        return (fs::path(home) / ".local" / "share").string();
    return temporaryFolder;
}

std::string app_folder()
{
    std::error_code ec;
    // With the error code a failed lookup doesn't throw, and /tmp stands in.
    const fs::path tmp = fs::temp_directory_path(ec);
    const std::string data = user_data_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"),
                                              ec ? std::string("/tmp") : tmp.string());
    return (fs::path(data) / "Tonalvista").string();
}

} // namespace tv
