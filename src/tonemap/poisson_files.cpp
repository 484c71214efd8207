/*
 * Keeps solver vectors in files: an owner object opens a path exclusively and unlinks it on
 * destruction unless kept or released, and two free functions move floats at absolute positions.
 * Each transfer seeks first, so reads and writes may alternate on one stream.
 */
#include "tonemap/poisson_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tv {

PoissonScratchFile::~PoissonScratchFile()
{
    // Null after release(), so the new owner's file is neither closed nor unlinked.
    if (file_ != nullptr) {
        std::fclose(file_);
        if (!keep_)
            ::unlink(path_.c_str());
    }
}

bool PoissonScratchFile::create(const char* path)
{
    if (path == nullptr || file_ != nullptr)
        return false;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    file_ = ::fdopen(fd, "w+b");
    if (file_ == nullptr) {
        ::close(fd);
        ::unlink(path);
        return false;
    }
    path_ = path;
    return true;
}

bool PoissonScratchFile::replace(const char* path)
{
    if (path == nullptr)
        return false;
    if (::unlink(path) != 0 && errno != ENOENT)
        return false;
    // A path recreated since the unlink makes this fail.
    return create(path);
}

bool PoissonScratchFile::truncate()
{
    // Flushed first, or buffered floats would land in the emptied file.
    return file_ != nullptr && std::fflush(file_) == 0 && ::ftruncate(::fileno(file_), 0) == 0 &&
           fseeko(file_, 0, SEEK_SET) == 0;
}

FileMove write_floats(std::FILE* f, int64_t start, uint64_t count, const float* buffer, uint64_t* moved)
{
    if (start < 0 || fseeko(f, static_cast<off_t>(start) * 4, SEEK_SET) != 0)
        return FileMove::SeekFailed;
    const size_t n = std::fwrite(buffer, sizeof(float), static_cast<size_t>(count), f);
    if (moved != nullptr)
        *moved = n;
    // Done means stdio accepted everything; a full disk may surface only at fflush.
    return n == count ? FileMove::Done : FileMove::Short;
}

FileMove read_floats(std::FILE* f, int64_t start, uint64_t count, float* buffer, uint64_t* moved)
{
    if (start < 0 || fseeko(f, static_cast<off_t>(start) * 4, SEEK_SET) != 0)
        return FileMove::SeekFailed;
    const size_t n = std::fread(buffer, sizeof(float), static_cast<size_t>(count), f);
    if (moved != nullptr)
        *moved = n;
    return n == count ? FileMove::Done : FileMove::Short;
}

} // namespace tv
