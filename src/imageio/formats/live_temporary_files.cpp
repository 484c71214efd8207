#include "imageio/formats/live_temporary_files.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include <unistd.h>

namespace tv {

namespace {

struct LiveFiles {
    std::mutex mutex;
    std::set<std::string> paths;
    bool ending = false;
    TemporaryFileJournal* journal = nullptr;
};

// Never destroyed: removal at the very end of the process must still find it.
LiveFiles& live_files()
{
    static LiveFiles* files = new LiveFiles;
    return *files;
}

// A folder (the tag copy's scratch) goes with what it holds; links in it
// are removed, never followed.
bool remove_file_or_folder(const std::string& path)
{
    if (::unlink(path.c_str()) == 0)
        return true;
    if (errno != EISDIR)
        return false;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}

void forget(LiveFiles& files, const std::string& path)
{
    if (files.paths.erase(path) > 0 && files.journal)
        files.journal->forgotten(path);
}

void remove_all(bool ending)
{
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    for (const std::string& p : files.paths) {
        remove_file_or_folder(p);
        if (files.journal)
            files.journal->forgotten(p);
    }
    files.paths.clear();
    files.ending = files.ending || ending;
}

} // namespace

int create_recorded_temporary_file(std::string& path, const std::function<int(std::string&)>& make)
{
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    if (files.ending) {
        errno = ECANCELED;
        return -1;
    }
    const int fd = make(path);
    if (fd >= 0 && files.paths.insert(path).second && files.journal)
        files.journal->recorded(path);
    return fd;
}

void set_temporary_file_journal(TemporaryFileJournal* journal)
{
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    files.journal = journal;
    if (journal)
        for (const std::string& p : files.paths)
            journal->recorded(p);
}

bool rename_recorded_temporary_file(const std::string& temp, const std::string& target)
{
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    if (std::rename(temp.c_str(), target.c_str()) != 0)
        return false;
    forget(files, temp);
    return true;
}

bool remove_temporary_file(const std::string& path)
{
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    // Removed first: a file still named in the journal when the process is
    // killed here is removed at the next start; one forgotten first would
    // stay.
    const bool removed = remove_file_or_folder(path);
    forget(files, path);
    return removed;
}

void remove_all_temporary_files() { remove_all(false); }

void remove_temporary_files_for_exit() { remove_all(true); }

size_t live_temporary_file_count()
{
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    return files.paths.size();
}

} // namespace tv
