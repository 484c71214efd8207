#include "app/common/temporary_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <set>
#include <unistd.h>
#include <vector>

namespace tv {

namespace {

struct LiveFiles {
    std::mutex mutex;
    std::set<std::string> paths;
};

// Never destroyed: removal at the very end of the process must still find it.
LiveFiles& live_files()
{
    static LiveFiles* files = new LiveFiles;
    return *files;
}

bool write_all(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string temporary_folder()
{
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : p.string();
}

std::string write_private_temporary_file(const std::string& baseName, const uint8_t* data, size_t size,
                                         const std::string& folder)
{
    if (size > 0 && !data)
        return {};
    std::string name = (folder.empty() ? temporary_folder() : folder) + "/" + baseName + ".XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    // mkostemp: O_RDWR | O_CREAT | O_EXCL with mode 0600 and a random suffix,
    // retried on a taken name.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        std::fprintf(stderr, "Could not create a temporary file in %s: %s\n",
                     folder.empty() ? temporary_folder().c_str() : folder.c_str(), std::strerror(errno));
        return {};
    }
    name.assign(path.data());
    // Mode 0600 whatever the umask: mkostemp promises it, this makes sure.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ok = ok && write_all(fd, data, size);
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "Could not write %zu bytes to %s: %s\n", size, name.c_str(), std::strerror(errno));
        ::unlink(name.c_str());
        return {};
    }
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    files.paths.insert(name);
    return name;
}

bool remove_temporary_file(const std::string& path)
{
    {
        LiveFiles& files = live_files();
        std::lock_guard<std::mutex> lock(files.mutex);
        files.paths.erase(path);
    }
    return ::unlink(path.c_str()) == 0;
}

void remove_all_temporary_files()
{
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    for (const std::string& p : files.paths)
        ::unlink(p.c_str());
    files.paths.clear();
}

size_t live_temporary_file_count()
{
    LiveFiles& files = live_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    return files.paths.size();
}

} // namespace tv
