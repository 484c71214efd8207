// The application's own folder among the user's data: user presets live in
// it, and the record of each running process's temporary files
// (temporary_files.h), which must outlive a reboot so that the next start
// can remove what a killed run left beside the user's photos.
#pragma once

#include <string>

namespace tv {

// The user's data folder: $XDG_DATA_HOME when set to an absolute path,
// else $HOME/.local/share, else the temporary folder; each argument may be
// null (unset).
std::string user_data_folder(const char* xdgDataHome, const char* home, const std::string& temporaryFolder);
// "<data folder>/Tonalvista" of the process's environment.
std::string app_folder();

} // namespace tv
