#include "imageio/formats/live_temporary_files.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include <unistd.h>

namespace tv {

namespace {

struct LiveFiles {
    std::mutex mutex;
    std::set<std::string> paths;
    bool ending = false;
};

// Never destroyed: removal at the very end of the process must still find it.
LiveFiles& live_files()
{
    static LiveFiles* files = new LiveFiles;
    return *files;
}

void remove_all(bool ending)
{
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    for (const std::string& p : files.paths)
        ::unlink(p.c_str());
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
    if (fd >= 0)
        files.paths.insert(path);
    return fd;
}

bool rename_recorded_temporary_file(const std::string& temp, const std::string& target)
{
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    if (std::rename(temp.c_str(), target.c_str()) != 0)
        return false;
    files.paths.erase(temp);
    return true;
}

bool remove_temporary_file(const std::string& path)
{
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    files.paths.erase(path);
    return ::unlink(path.c_str()) == 0;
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
