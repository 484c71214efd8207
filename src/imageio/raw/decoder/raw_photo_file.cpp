/*
 * Opens and stats go to the file system until serve_raw_photo stores a path and descriptor;
 * afterwards both answer only for that path, from that descriptor.
 */
#include "imageio/raw/decoder/raw_photo_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tv {

namespace {

// Set once by the reader before it reads the file; read only afterwards.
std::string gServedPath;
// Negative means nothing is served yet.
int gServedFd = -1;

} // namespace

int open_raw_photo(const char* path)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (gServedFd < 0)
        return ::open(path, O_RDONLY | O_CLOEXEC);
    // Compared as text, so ./a.dng is refused when a.dng is served.
    if (gServedPath != path) {
        errno = EACCES;
        return -1;
    }
    // The caller closes this duplicate; gServedFd stays open for later calls.
    return fcntl(gServedFd, F_DUPFD_CLOEXEC, 0);
}

bool stat_raw_photo(const char* path, struct stat* st)
{
    if (!path || !st) {
        errno = EINVAL;
        return false;
    }
    if (gServedFd < 0)
        return ::stat(path, st) == 0;
    if (gServedPath != path) {
        errno = EACCES;
        return false;
    }
    // Needs no path lookup.
    return fstat(gServedFd, st) == 0;
}

void serve_raw_photo(const std::string& path, int fd)
{
    gServedPath = path;
    gServedFd = fd;
}

} // namespace tv
