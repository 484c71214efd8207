#include "app/common/temporary_files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tv {

namespace {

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

// True while a process of that id exists (one of another user included:
// kill then answers EPERM).
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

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
    const std::string where = folder.empty() ? temporary_folder() : folder;
    std::string name = where + "/" + baseName + "." + std::to_string(::getpid()) + ".XXXXXX";
    // mkostemp: O_RDWR | O_CREAT | O_EXCL with mode 0600 and a random suffix,
    // retried on a taken name. Recorded from the moment it exists, so a
    // clean-up while it is being written removes it too.
    const int fd = create_recorded_temporary_file(name, [](std::string& pattern) {
        return ::mkostemp(pattern.data(), O_CLOEXEC | O_NOFOLLOW);
    });
    if (fd < 0) {
        std::fprintf(stderr, "Could not create a temporary file in %s: %s\n", where.c_str(), std::strerror(errno));
        return {};
    }
    // Mode 0600 whatever the umask: mkostemp promises it, this makes sure.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ok = ok && write_all(fd, data, size);
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "Could not write %zu bytes to %s: %s\n", size, name.c_str(), std::strerror(errno));
        remove_temporary_file(name);
        return {};
    }
    return name;
}

pid_t temporary_file_owner(const std::string& fileName)
{
    const std::string prefix = std::string(kSourcePhotosDumpName) + ".";
    if (fileName.compare(0, prefix.size(), prefix) != 0)
        return -1;
    // "<pid>.XXXXXX": decimal digits without a leading zero, a dot, six
    // characters of mkostemp's suffix.
    const std::string rest = fileName.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 9 || rest[0] == '0' || rest.size() - dot - 1 != 6)
        return -1;
    pid_t pid = 0;
    for (size_t i = 0; i < dot; ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return -1;
        pid = pid * 10 + (rest[i] - '0');
    }
    return pid;
}

size_t remove_stale_temporary_files(const std::string& folder)
{
    const std::string where = folder.empty() ? temporary_folder() : folder;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(where.c_str()));
    if (!dir)
        return 0;
    const int dfd = ::dirfd(dir.get());
    const uid_t me = ::getuid();
    size_t removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const pid_t owner = temporary_file_owner(entry->d_name);
        if (owner <= 0 || owner == ::getpid() || process_exists(owner))
            continue;
        // Not followed: a link of that name is no file of ours. In a sticky
        // temporary folder no other user can swap the file between this look
        // and the removal.
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        if (::unlinkat(dfd, entry->d_name, 0) == 0)
            ++removed;
    }
    return removed;
}

} // namespace tv
