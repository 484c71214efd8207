// The temporary files the process has made and not yet removed or renamed
// over their target: every save's file beside its target (ReplacementFile)
// and the application's private files and folders in the temporary folder. They are
// recorded so that the process removes them when it ends, also when it ends
// on a termination signal without running destructors.
//
// A file is created and recorded under one lock, and renamed or removed and
// forgotten under the same lock, so a clean-up sees every such file that
// exists and never removes one that has already become the user's file.
// After remove_temporary_files_for_exit() nothing more is created: a save
// still running on another thread while the process ends then fails instead
// of leaving a file behind.
//
// Any thread may call these. The record is never destroyed, so the clean-up
// at the very end of the process still finds it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tv {

// Runs make(path), which creates the file (filling in path when it chooses
// the name) and returns its open descriptor, or -1 with errno set; records
// path when it succeeds. Returns make's result; -1 with errno ECANCELED, make
// not run, once the process is ending.
int create_recorded_temporary_file(std::string& path, const std::function<int(std::string&)>& make);

// Told of every file as it is recorded and as it is forgotten (renamed,
// removed), under the record's lock, so in the order the record changes:
// the application keeps these on disk, so that the next start removes what
// a process killed outright (SIGKILL, a crash, a power cut) left behind.
class TemporaryFileJournal {
public:
    virtual ~TemporaryFileJournal() = default;
    virtual void recorded(const std::string& path) = 0;
    virtual void forgotten(const std::string& path) = 0;
};

// Installs the journal (kept, not owned, never destroyed; null: none).
void set_temporary_file_journal(TemporaryFileJournal* journal);

// Renames temp over target and forgets temp; false (errno set, temp still
// recorded) when the rename fails, as it does once the clean-up removed temp.
bool rename_recorded_temporary_file(const std::string& temp, const std::string& target);

// Removes a file, or a folder with everything in it, and forgets it. false
// when it could not be removed (it is forgotten all the same).
bool remove_temporary_file(const std::string& path);

// Removes every recorded file that is still there.
void remove_all_temporary_files();

// The same, and from now on no temporary file is created: the process ends.
void remove_temporary_files_for_exit();

// Files recorded and not yet removed or renamed (for tests).
size_t live_temporary_file_count();

} // namespace tv
