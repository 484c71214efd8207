#include "app/common/temporary_files.h"

#include "app/common/app_folder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>
#include <sys/file.h>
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

// An open descriptor, closed with its owner.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// "<pid>.XXXXXX" after prefix: the pid; -1 otherwise.
pid_t owner_after(const std::string& fileName, const std::string& prefix)
{
    if (fileName.compare(0, prefix.size(), prefix) != 0)
        return -1;
    // Decimal digits without a leading zero, a dot, six characters of
    // mkostemp's (mkdtemp's) suffix.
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

// Removes name in the folder dfd when it is this user's regular file or,
// with folders, folder (what it holds with it); links and anything else
// stay.
bool remove_own_entry(int dfd, const char* name, const std::string& fullPath, bool folders)
{
    // Not followed: a link of that name is no file of ours. In a sticky
    // temporary folder no other user can swap the file between this look
    // and the removal.
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::getuid())
        return false;
    if (S_ISREG(st.st_mode))
        return ::unlinkat(dfd, name, 0) == 0;
    if (!folders || !S_ISDIR(st.st_mode))
        return false;
    std::error_code ec;
    std::filesystem::remove_all(fullPath, ec);
    return !ec;
}

constexpr const char* kJournalPrefix = "temporary-files.";

bool write_record(int fd, char mark, const std::string& path)
{
    std::string record;
    record.reserve(path.size() + 2);
    record += mark;
    record += path;
    record += '\0';
    // One write with O_APPEND: a record is whole or absent.
    return write_all(fd, reinterpret_cast<const uint8_t*>(record.data()), record.size());
}

// The paths a journal still names: those recorded and not forgotten since.
std::vector<std::string> live_in_journal(int fd)
{
    std::string text;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    std::set<std::string> live;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\0', at);
        if (end == std::string::npos)
            break; // a record cut short: the process was killed writing it
        const std::string path = text.substr(at + 1, end - at - 1);
        if (text[at] == '+')
            live.insert(path);
        else
            live.erase(path);
        at = end + 1;
    }
    return {live.begin(), live.end()};
}

// True when the file name carries pid as this program names its temporary
// files: "<name>.tmp-<pid>-<n>" (a save's) or "<base>.<pid>.XXXXXX".
bool named_by_process(const std::string& fileName, pid_t pid)
{
    const std::string id = std::to_string(pid);
    return fileName.find(".tmp-" + id + "-") != std::string::npos ||
           owner_after(fileName, std::string(kSourcePhotosDumpName) + ".") == pid ||
           owner_after(fileName, std::string(kTagCopyFolderName) + ".") == pid;
}

// Removes what an ended process's journal names: its own files only.
size_t remove_named_leftovers(const std::vector<std::string>& paths, pid_t pid)
{
    size_t removed = 0;
    for (const std::string& p : paths) {
        const std::filesystem::path path(p);
        if (!path.is_absolute() || !named_by_process(path.filename().string(), pid))
            continue;
        std::unique_ptr<DIR, DirCloser> dir(::opendir(path.parent_path().c_str()));
        if (dir && remove_own_entry(::dirfd(dir.get()), path.filename().c_str(), p, true))
            ++removed;
    }
    return removed;
}

class DiskJournal : public TemporaryFileJournal {
public:
    DiskJournal(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    void recorded(const std::string& path) override
    {
        ++live_;
        write_record(fd_, '+', absolute(path));
    }
    void forgotten(const std::string& path) override
    {
        if (live_ > 0 && --live_ == 0) {
            // Nothing live: the journal starts again empty, so it stays
            // short however long the program runs.
            if (::ftruncate(fd_, 0) == 0)
                return;
        }
        write_record(fd_, '-', absolute(path));
    }

private:
    static std::string absolute(const std::string& path)
    {
        std::error_code ec;
        const std::filesystem::path p = std::filesystem::absolute(path, ec);
        return ec ? path : p.string();
    }
    int fd_;
    std::string path_;
    size_t live_ = 0;
};

DiskJournal* g_journal = nullptr;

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

std::string make_private_temporary_folder(const std::string& baseName, const std::string& folder)
{
    const std::string where = folder.empty() ? temporary_folder() : folder;
    std::string name = where + "/" + baseName + "." + std::to_string(::getpid()) + ".XXXXXX";
    // Recorded from the moment it exists, as the files are.
    const int fd = create_recorded_temporary_file(name, [](std::string& pattern) {
        if (!::mkdtemp(pattern.data()))
            return -1;
        return ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    });
    if (fd < 0)
        return {};
    ::close(fd);
    return name;
}

pid_t temporary_file_owner(const std::string& fileName)
{
    const pid_t dump = owner_after(fileName, std::string(kSourcePhotosDumpName) + ".");
    return dump > 0 ? dump : owner_after(fileName, std::string(kTagCopyFolderName) + ".");
}

size_t remove_stale_temporary_files(const std::string& folder)
{
    const std::string where = folder.empty() ? temporary_folder() : folder;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(where.c_str()));
    if (!dir)
        return 0;
    const int dfd = ::dirfd(dir.get());
    const std::string tagFolders = std::string(kTagCopyFolderName) + ".";
    size_t removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const pid_t owner = temporary_file_owner(entry->d_name);
        if (owner <= 0 || owner == ::getpid() || process_exists(owner))
            continue;
        // The files of aligned photos are files; a tag copy's is a folder.
        const bool folders = std::string(entry->d_name).rfind(tagFolders, 0) == 0;
        if (remove_own_entry(dfd, entry->d_name, where + "/" + entry->d_name, folders))
            ++removed;
    }
    return removed;
}

size_t begin_temporary_file_journal(const std::string& folder)
{
    static bool begun = false;
    if (begun)
        return 0;
    begun = true;
    const std::string where = folder.empty() ? app_folder() : folder;
    std::error_code ec;
    std::filesystem::create_directories(where, ec);
    // The sweep and the opening of a journal in one turn: a start that
    // looked while another had made its journal but not locked it yet
    // would take it for an ended process's.
    Fd turn(::open((where + "/temporary-files.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (turn.fd < 0 || ::flock(turn.fd, LOCK_EX) != 0) {
        std::fprintf(stderr, "No journal of temporary files in %s: %s\n", where.c_str(), std::strerror(errno));
        return 0;
    }
    size_t removed = 0;
    if (std::unique_ptr<DIR, DirCloser> dir(::opendir(where.c_str())); dir) {
        const int dfd = ::dirfd(dir.get());
        const std::string prefix = kJournalPrefix;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) != 0)
                continue;
            const std::string digits = name.substr(prefix.size());
            if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // One of this process's id too: an ended process's, since this
            // one opens its journal only below.
            const pid_t pid = static_cast<pid_t>(std::stol(digits));
            Fd journal(::openat(dfd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            struct stat st {};
            if (journal.fd < 0 || ::fstat(journal.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
                continue;
            // Locked: its process runs.
            if (::flock(journal.fd, LOCK_EX | LOCK_NB) != 0)
                continue;
            removed += remove_named_leftovers(live_in_journal(journal.fd), pid);
            ::unlinkat(dfd, entry->d_name, 0);
        }
    }
    const std::string own = where + "/" + kJournalPrefix + std::to_string(::getpid());
    const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "No journal of temporary files in %s: %s\n", where.c_str(), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return removed;
    }
    // Kept open, and locked, for the whole process; never destroyed.
    g_journal = new DiskJournal(fd, own);
    set_temporary_file_journal(g_journal);
    return removed;
}

void end_temporary_file_journal()
{
    // Nothing is recorded after the clean-up for the exit (a save still
    // running is refused its file), so the journal would name nothing.
    if (g_journal)
        ::unlink(g_journal->path().c_str());
}

} // namespace tv
