// Source photo types: the extension table of the Step 1 window, the type code
// of a path and the drop rule. Extensions are compared exactly, so "jpg" and
// "JPG" are known while "Jpg" is not: the open panel, drops and the checks all
// agree on one table.
#pragma once

#include "imageio/imageio.h"

#include <string>
#include <vector>

namespace tv {

// Type codes: 1 TIFF, 2 JPEG, 3 PSD, 11..23 camera RAW, 0 unknown.
constexpr int kTypeUnknown = 0;
constexpr int kTypeTiff = 1;
constexpr int kTypeJpeg = 2;
constexpr int kTypePsd = 3;
inline bool is_raw_type(int code) { return code > 9; }
// The format a type code is read as (Unknown for 0).
PhotoFormat photo_format_of_type(int code);

// The 16 groups of extensions in table order (`_fileTypes`).
const std::vector<std::vector<std::string>>& file_types();
// Every extension in table order (`_types4OpenPanel`).
const std::vector<std::string>& types_for_open_panel();

// The text after the last dot of the file name, or empty.
std::string path_extension(const std::string& path);
// The last path component.
std::string path_file_name(const std::string& path);

// The type code of a file by its extension: the group index + 1 for the
// first three groups, + 8 for the others; 0 for an extension outside the
// table.
int determineTypeFichier(const std::string& path);

// Drop acceptance: every path's extension is one of `extensions` (exact); an
// empty drop is refused.
bool accepts_dropped_files(const std::vector<std::string>& paths, const std::vector<std::string>& extensions);

} // namespace tv
