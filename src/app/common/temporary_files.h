// Private temporary files of the process: the aligned full-resolution photos
// of a set wait in one between the preview merge and the full-resolution
// pass. They hold the user's photos at full size in a folder every local
// user can write to, so each file is created exclusively (O_CREAT | O_EXCL |
// O_NOFOLLOW: a name planted beforehand, symlink or file, is never followed,
// reused or removed), readable by its owner only (0600), and named with the
// process id and a random suffix. Every file made here is recorded
// (imageio's live temporary files, with the saves' files) until it is
// removed, so the ones still there when the program ends are removed then
// (remove_temporary_files_for_exit), even though the program ends without
// running destructors; and one left by a process that died without that
// clean-up is removed by the next start (remove_stale_temporary_files).
//
// Any thread may call these; the record of live files is guarded.
#pragma once

// remove_temporary_file, remove_all_temporary_files,
// remove_temporary_files_for_exit, live_temporary_file_count.
#include "imageio/imageio.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace tv {

// The name every file of aligned photos starts with: the application's
// reverse-domain identifier and ".source.temp"; ".<process id>." and a random
// suffix follow.
inline constexpr const char* kSourcePhotosDumpName = "org.tonalvista.Tonalvista.source.temp";

// The user's temporary folder: TMPDIR, else /tmp.
std::string temporary_folder();

// Creates "<folder>/<baseName>.<pid>.XXXXXX" with a fresh random suffix and
// writes size bytes into it. Returns the path, or an empty string when the
// file cannot be created or written whole (a partial file is removed; a
// message goes to the standard error). An empty folder means
// temporary_folder().
std::string write_private_temporary_file(const std::string& baseName, const uint8_t* data, size_t size,
                                         const std::string& folder = {});

// The process that made a file named as write_private_temporary_file names
// it with kSourcePhotosDumpName; -1 for any other name.
pid_t temporary_file_owner(const std::string& fileName);

// Removes from folder (temporary_folder() when empty) the files of aligned
// photos that a process which no longer runs left behind: regular files of
// this user, named as above with the id of no running process. Files of a
// running process, of another user or named otherwise stay. Returns how many
// were removed.
size_t remove_stale_temporary_files(const std::string& folder = {});

} // namespace tv
