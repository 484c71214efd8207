// The desktop's applications, as freedesktop desktop entries: which of them
// open JPEG or TIFF images (offered to open a saved photo with), and the
// argument list that opens a file with one of them. Plain C++ without state
// beyond the files it reads.
//
// An entry is read from its [Desktop Entry] group only: the unlocalised
// Name, Exec, MimeType, Hidden and NoDisplay. Exec is split as the desktop
// entry rules quote it (double quotes with backslash escapes), and the file
// is put in place of the first file or URL field code (%f %F %u %U), or at
// the end when there is none; the other field codes are dropped, "%%" is a
// percent sign. The result is a program and its arguments, to be started
// as they are: no shell ever sees the file name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tv {

struct DesktopEntry {
    std::string path;     // the .desktop file
    std::string fileName; // its last path component, as remembered in the defaults
    std::string name;     // Name=
    std::string exec;     // Exec=
    std::vector<std::string> mimeTypes;
    bool hidden = false;    // Hidden=true
    bool noDisplay = false; // NoDisplay=true
};

// The entry of a .desktop file; nothing when it cannot be read or has no
// [Desktop Entry] group.
std::optional<DesktopEntry> read_desktop_entry(const std::string& path);

// The applications folders of the desktop, most personal first:
// $XDG_DATA_HOME (~/.local/share) then each of $XDG_DATA_DIRS
// (/usr/local/share:/usr/share), each followed by /applications.
std::vector<std::string> desktop_application_folders();

// The entries of the folders that open image/jpeg or image/tiff and are
// neither Hidden nor NoDisplay, sorted by name. An entry file name found in
// an earlier folder hides the same name in later ones (the desktop's rule).
std::vector<DesktopEntry> image_applications(const std::vector<std::string>& folders);

// The program and arguments that open `file` with the entry's Exec line;
// empty when Exec is empty or its quoting is broken.
std::vector<std::string> exec_arguments(const std::string& exec, const std::string& file);

} // namespace tv
