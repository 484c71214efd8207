// Private temporary files of the process: the aligned full-resolution photos
// of a set wait in one between the preview merge and the full-resolution
// pass. They hold the user's photos at full size in a folder every local
// user can write to, so each file is created exclusively (O_CREAT | O_EXCL |
// O_NOFOLLOW: a name planted beforehand, symlink or file, is never followed,
// reused or removed), readable by its owner only (0600), and named with a
// random suffix. Every file made here is remembered until it is removed, so
// the ones still there when the program ends are removed then
// (remove_all_temporary_files), even though the program ends without
// running destructors.
//
// Any thread may call these; the list of live files is guarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {

// The name every file of aligned photos starts with: the application's
// reverse-domain identifier and ".source.temp"; a random suffix follows.
inline constexpr const char* kSourcePhotosDumpName = "org.tonalvista.Tonalvista.source.temp";

// The user's temporary folder: TMPDIR, else /tmp.
std::string temporary_folder();

// Creates "<folder>/<baseName>.XXXXXX" with a fresh random suffix and writes
// size bytes into it. Returns the path, or an empty string when the file
// cannot be created or written whole (a partial file is removed; a message
// goes to the standard error). An empty folder means temporary_folder().
std::string write_private_temporary_file(const std::string& baseName, const uint8_t* data, size_t size,
                                         const std::string& folder = {});

// Removes a file and forgets it. false when it could not be removed (it is
// forgotten all the same).
bool remove_temporary_file(const std::string& path);

// Removes every file made here that is still there. Called when the program
// ends.
void remove_all_temporary_files();

// Files made here and not yet removed (for tests).
size_t live_temporary_file_count();

} // namespace tv
