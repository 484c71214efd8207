#include "imageio/formats/file_util.h"

#include "imageio/formats/live_temporary_files.h"
#include "imageio/metadata/photo_metadata.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tv {

static_assert(fileio::kLittleEndianMark == kTiffLittleEndian && fileio::kBigEndianMark == kTiffBigEndian,
              "the byte-order helpers read the TIFF marks");

namespace fileio {

bool seek_to(FILE* f, int64_t pos)
{
    return pos >= 0 && fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0;
}

int64_t file_size(FILE* f)
{
    const off_t here = ftello(f);
    if (here < 0 || fseeko(f, 0, SEEK_END) != 0)
        return -1;
    const off_t end = ftello(f);
    if (fseeko(f, here, SEEK_SET) != 0)
        return -1;
    return end;
}

int64_t read_at_offset(int fd, void* dst, int64_t n, int64_t pos)
{
    auto* bytes = static_cast<unsigned char*>(dst);
    int64_t done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, bytes + done, static_cast<size_t>(n - done), static_cast<off_t>(pos + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += r;
    }
    return done;
}

bool read_u16(FILE* f, int order, uint16_t* v)
{
    unsigned char b[2];
    if (std::fread(b, 1, 2, f) != 2)
        return false;
    *v = load_u16(b, order);
    return true;
}

bool read_u32(FILE* f, int order, uint32_t* v)
{
    unsigned char b[4];
    if (std::fread(b, 1, 4, f) != 4)
        return false;
    *v = load_u32(b, order);
    return true;
}

} // namespace fileio

ReplacementFile::~ReplacementFile() { abandon(); }

namespace {

thread_local int t_last_write_error = 0;

void note_write_error(int error) { t_last_write_error = error; }

std::atomic<int> g_commitDelayMs{0};

// False for a path that exists as a device, a pipe or a socket (/dev/full,
// say), which a rename would replace by a regular file, or as a folder,
// which the final rename could not replace: refused before anything is
// written, with the reason noted.
bool replaceable(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        note_write_error(errno);
        return errno == ENOENT;
    }
    if (S_ISDIR(st.st_mode)) {
        note_write_error(EISDIR);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        note_write_error(ENODEV);
        return false;
    }
    return true;
}

} // namespace

int last_file_write_error() { return t_last_write_error; }

std::string ReplacementFile::staged_name(const char* path) { return std::string(path) + ".partial"; }

bool ReplacementFile::open_staged(const char* path, bool resume)
{
    abandon();
    if (!path || !*path || !replaceable(path))
        return false;
    std::string temp = staged_name(path);
    const int flags = O_WRONLY | O_CLOEXEC | (resume ? O_APPEND : O_CREAT | O_TRUNC);
    const int fd = ::open(temp.c_str(), flags, 0666);
    if (fd < 0) {
        note_write_error(errno);
        return false;
    }
    return adopt(fd, std::move(temp), path, resume ? "ab" : "wb");
}

bool ReplacementFile::adopt(int fd, std::string temp, const char* path, const char* mode)
{
    file_ = fdopen(fd, mode);
    if (!file_) {
        note_write_error(errno);
        ::close(fd);
        remove_temporary_file(temp);
        return false;
    }
    target_ = path;
    temp_ = std::move(temp);
    note_write_error(0);
    return true;
}

bool ReplacementFile::suspend()
{
    if (!file_)
        return false;
    const bool ok = close_file(false);
    if (!ok)
        ::unlink(temp_.c_str());
    temp_.clear();
    return ok;
}

bool ReplacementFile::close_file(bool sync)
{
    // The first error is the cause; later steps often fail only because of it.
    int error = 0;
    const bool flushed = std::fflush(file_) == 0;
    if (!flushed)
        error = errno;
    bool written = flushed && !std::ferror(file_);
    if (written && sync && ::fsync(fileno(file_)) != 0) {
        error = errno;
        written = false;
    }
    const bool closed = std::fclose(file_) == 0;
    if (!closed && error == 0)
        error = errno;
    file_ = nullptr;
    if (error != 0)
        note_write_error(error);
    return written && closed;
}

bool ReplacementFile::open(const char* path)
{
    abandon();
    if (!path || !*path || !replaceable(path))
        return false;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = std::string(path) + ".tmp-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
        // 0666 filtered by the umask: the final file gets the permissions a
        // plain fopen("wb") would have given it. Recorded, so that the
        // process removes it should it end before the commit.
        const int fd = create_recorded_temporary_file(temp, [](std::string& name) {
            return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        });
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            note_write_error(errno);
            return false;
        }
        return adopt(fd, std::move(temp), path, "wb");
    }
    return false;
}

bool ReplacementFile::commit(bool sync)
{
    if (!file_)
        return false;
    bool done = close_file(sync);
    if (const int delay = g_commitDelayMs.load(std::memory_order_relaxed); done && delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (done && !rename_recorded_temporary_file(temp_, target_)) {
        note_write_error(errno);
        done = false;
    }
    if (!done) {
        remove_temporary_file(temp_);
        temp_.clear();
        return false;
    }
    temp_.clear();
    return true;
}

void ReplacementFile::abandon()
{
    if (file_) {
        // A writer gives up right after its failed write: errno still holds
        // that write's error (nothing between sets it on success).
        if (std::ferror(file_))
            note_write_error(errno);
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temp_.empty()) {
        remove_temporary_file(temp_);
        temp_.clear();
    }
}

void ReplacementFile::set_commit_delay_for_tests(int milliseconds) { g_commitDelayMs = milliseconds; }

} // namespace tv
