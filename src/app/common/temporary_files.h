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
// clean-up is removed by the next start: in the temporary folder by its
// name (remove_stale_temporary_files), anywhere else (a save's file beside
// the user's) through the journal the process kept of its files
// (begin_temporary_file_journal).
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
// The same for the private folder of a tag copy (saving_with_metadata.h).
inline constexpr const char* kTagCopyFolderName = "tonalvista-tags";

// The user's temporary folder: TMPDIR, else /tmp.
std::string temporary_folder();

// Creates "<folder>/<baseName>.<pid>.XXXXXX" with a fresh random suffix and
// writes size bytes into it. Returns the path, or an empty string when the
// file cannot be created or written whole (a partial file is removed; a
// message goes to the standard error). An empty folder means
// temporary_folder().
std::string write_private_temporary_file(const std::string& baseName, const uint8_t* data, size_t size,
                                         const std::string& folder = {});

// Creates the private folder (0700) "<folder>/<baseName>.<pid>.XXXXXX",
// recorded as the files above are. Returns its path, or "" (errno set).
std::string make_private_temporary_folder(const std::string& baseName, const std::string& folder = {});

// The process that made a file named as write_private_temporary_file names
// it with kSourcePhotosDumpName, or a folder named by
// make_private_temporary_folder with kTagCopyFolderName; -1 for any other
// name.
pid_t temporary_file_owner(const std::string& fileName);

// Removes from folder (temporary_folder() when empty) the files of aligned
// photos and the tag copies' folders that a process which no longer runs
// left behind: regular files (folders) of this user, named as above with the
// id of no running process. Files of a running process, of another user,
// links or named otherwise stay. Returns how many were removed.
size_t remove_stale_temporary_files(const std::string& folder = {});

// The journal of the process's temporary files, in folder (app_folder()
// when empty): "temporary-files.<pid>", to which each file recorded or
// forgotten is appended as it happens ("+" or "-", the absolute path, a
// zero byte; emptied whenever no file is live). The process holds a lock
// (flock) on it while it runs, which goes with the process however it ends:
// a journal that can be locked is one of an ended process, whatever runs
// under its id now.
//
// At start: removes what the journals of ended processes still name (only
// files and folders of this user, not links, whose names carry that
// process's id as this program names its files), and those journals; then
// opens this process's own and has every temporary file recorded in it.
// Returns how many files and folders were removed. Two starts at once take
// turns (a lock file in the folder). Once per process.
size_t begin_temporary_file_journal(const std::string& folder = {});
// At the program's end, after the clean-up that removed its temporary files
// (remove_temporary_files_for_exit): the journal goes.
void end_temporary_file_journal();

} // namespace tv
