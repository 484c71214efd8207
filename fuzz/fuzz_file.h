// What every fuzz target shares: the input handed to a reader that takes a
// path, and the size limits a caller would apply.
//
// The readers open files by path. Writing each input to disk would cost more
// than most readers spend on it, so the input goes to an anonymous memory
// file (memfd) that the reader opens as /proc/self/fd/N, or through a
// symbolic link that gives the name an extension (".dng", ".cr2", ".cr3"),
// as a photo the program is given has one. The file is rewritten in place
// for each input: nothing touches the disk while a target runs.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_finding.h"
#include "imageio/raw/raw_reader.h"
#include "imageio/raw/judge/raw_reader_reports.h"

namespace tvfuzz {

// The links of memory files (MemoryFile) that targets ended before their
// destructors ran have left in `folder`: a link names the file as
// /proc/PID/fd/N of its target, which dangles once that target is gone. A
// target killed with SIGKILL, or aborted with a finding, left one for each
// RAW extension, six a run. Only a link of that name, to
// that very file, that no longer resolves is removed: a running target's
// link resolves, and so does one of a process that reused the number.
inline void remove_dangling_links(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent* e = readdir(dir)) {
        unsigned long pid = 0, fd = 0;
        int named = 0;
        if (std::sscanf(e->d_name, "tvfuzz-%lu-%lu.%n", &pid, &fd, &named) != 2 || named == 0)
            continue;
        const std::string link = folder + "/" + e->d_name;
        char target[64];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (target != "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd))
            continue;
        struct stat st {};
        if (stat(link.c_str(), &st) != 0 && errno == ENOENT)
            unlink(link.c_str());
    }
    closedir(dir);
}

// Inputs beyond this are not tried: the targets are meant for files cut to
// 64 KiB, and libFuzzer is run with -max_len=65536.
inline constexpr size_t kMaxInput = 64 << 10;

// The largest image a target decodes after describing it: 256 K pixels. A
// caller sizes its buffers from the description, so a 60-byte file may
// announce 60000 x 60000 pixels, and a 64 KiB JPEG may decode into megabytes
// of grey; decoding those would measure the allocator and memset, not the
// reader (a 4 M pixel limit held the JPEG target near 200 runs a second).
// The descriptions themselves are always exercised.
inline constexpr int64_t kMaxPixels = int64_t{1} << 18;

inline bool plausible_size(int64_t width, int64_t height, int64_t samples = 1)
{
    return width > 0 && height > 0 && samples > 0 && width * height <= kMaxPixels && samples <= 16;
}

// An image buffer as a caller allocates it: not cleared (clearing megabytes
// each run would cost more than most readers spend on their input).
template <typename T>
std::unique_ptr<T[]> image_buffer(size_t count)
{
    return std::make_unique_for_overwrite<T[]>(count);
}

class MemoryFile {
public:
    // extension: appended to a link name in the temporary folder (with its
    // dot, e.g. ".dng"); null for the plain /proc/self/fd/N name.
    explicit MemoryFile(const char* extension = nullptr)
    {
        fd_ = memfd_create("tvfuzz", MFD_CLOEXEC);
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        const std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
        if (!extension) {
            path_ = "/proc/self/fd/" + std::to_string(fd_);
            return;
        }
        const char* tmp = std::getenv("TMPDIR");
        const std::string folder = tmp && *tmp ? tmp : "/tmp";
        static const bool swept = (remove_dangling_links(folder), true);
        (void)swept;
        link_ = folder + "/tvfuzz-" + std::to_string(getpid()) + "-" + std::to_string(fd_) + extension;
        unlink(link_.c_str());
        if (symlink(target.c_str(), link_.c_str()) != 0) {
            std::perror("symlink");
            std::abort();
        }
        path_ = link_;
    }
    ~MemoryFile()
    {
        if (!link_.empty())
            unlink(link_.c_str());
        close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Makes the file hold exactly these bytes; returns its path.
    const char* put(const uint8_t* data, size_t size)
    {
        if (ftruncate(fd_, 0) != 0 || (size && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))) {
            std::perror("memory file");
            std::abort();
        }
        return path_.c_str();
    }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
    std::string link_;
};

} // namespace tvfuzz

namespace tvfuzz {

// Whether the first bytes are those of a TIFF structure, classic or
// BigTIFF, in either byte order.
inline bool tiff_structure(const uint8_t* data, size_t size)
{
    if (size < 4 || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M')))
        return false;
    const unsigned version = data[0] == 'I' ? data[2] | data[3] << 8 : data[2] << 8 | data[3];
    return version == 42 || version == 43;
}

// The extension a RAW file of these bytes carries, which the RAW readers are
// given. A TIFF structure is named .dng or, by the two low bits of its last
// byte, .cr2, .nef or .arw: the readers decide a DNG by its content, and a
// DNG under a camera's name and another maker's file under .dng are fuzzed
// as well as a DNG named as one. .cr3 for an ISO media file of that brand,
// .raw for anything else.
inline const char* raw_extension(const uint8_t* data, size_t size)
{
    if (tiff_structure(data, size)) {
        static const char* const kTiffNames[] = {".dng", ".cr2", ".nef", ".arw"};
        return kTiffNames[data[size - 1] & 3];
    }
    if (size >= 11 && data[4] == 'f' && data[5] == 't' && data[6] == 'y' && data[7] == 'p' && data[8] == 'c' &&
        data[9] == 'r' && data[10] == 'x')
        return ".cr3";
    return ".raw";
}

// The RAW reader's limits for a fuzz target (raw_reader.h): 2 GiB resident,
// as libFuzzer's own -rss_limit_mb holds the target, and 1.5 s of processor
// time. A reader that fails is judged (raw_reader_reports.h): one stopped at
// its processor time is first asked where it was (at most as long again;
// 0.1-0.2 s with the stack symbolized), then LibRaw's own road runs in a
// second reader under the same limits. An input whose description takes
// all of its time and whose development then runs away costs 1.5 + 1.5 +
// 1.5 + 1.5 s = 6 s at the worst; a reader hung without the processor is
// stopped by the clock at four times its processor time, 6 s (an injected
// hang of ours in the development: 6.3 s for the whole input, its finding
// included). Both inside libFuzzer's 10 s for the whole input on a machine
// that is not loaded several times over, while honest
// inputs are far from the limit: none of the 96 of a minute's corpus of
// the DNG target took more than 0.2 s of processor time, the target and
// its readers together, describing and developing. A failure that is
// LibRaw's refuses the photo and is not a finding; a fault of the program's
// own code in the reader (a report, or a runaway of time or memory that
// LibRaw's road does not share) aborts the target with it.
//
// A reader has as long to greet as its processor time: one that does not is
// tried once more, and a call for which no reader started in time is
// printed as not judged (raw_reader_reports.h), never condemning the
// reader for the calls after it.
//
// A call whose reader the machine's load starved gets a second try (at nice
// 19 beside other work, every call was starved, and the program's own
// runaways went unseen): it must end inside libFuzzer's time-out for the
// whole input (TV_FUZZ_TIMEOUT, which fuzz/targets.sh passes on; 10 s when
// it is not set), less a margin for the target's own work (15 %). With the
// 10 s of the smoke stage no second try fits; with the 60 s a campaign at
// nice 19 is run with, a starved development's second try may take 37 s.
//
// The readers are started with address randomisation, even under a
// `setarch -R` that turned it off for the target (a personality is passed
// on to the programs a process starts): two developments of a file compared
// in two readers must see two layouts (develop_in_two_readers).
inline void limit_raw_reader()
{
    static const bool randomised = [] {
        const int now = personality(0xffffffff);
        if (now != -1 && (now & ADDR_NO_RANDOMIZE))
            personality(static_cast<unsigned long>(now & ~ADDR_NO_RANDOMIZE));
        return true;
    }();
    (void)randomised;
    tv::set_raw_reader_limits(1.5, uint64_t{2048} << 20);
    static const double inputSeconds = [] {
        const char* timeout = std::getenv("TV_FUZZ_TIMEOUT");
        const double seconds = timeout ? std::atof(timeout) : 0.0;
        return 0.85 * (seconds > 0.0 ? seconds : 10.0);
    }();
    tv::set_raw_reader_input_seconds(inputSeconds);
}

// The input as a file without extension, or null for an input beyond
// kMaxInput (which the target then refuses with -1, keeping it out of the
// corpus).
inline const char* put_file(const uint8_t* data, size_t size)
{
    static MemoryFile file;
    return size <= kMaxInput ? file.put(data, size) : nullptr;
}

// One memory file per RAW extension (raw_extension), made on first use;
// null as put_file.
inline const char* put_raw(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return nullptr;
    static MemoryFile dng(".dng"), cr2(".cr2"), nef(".nef"), arw(".arw"), cr3(".cr3"), raw(".raw");
    const std::string ext = raw_extension(data, size);
    MemoryFile& file = ext == ".dng"   ? dng
                       : ext == ".cr2" ? cr2
                       : ext == ".nef" ? nef
                       : ext == ".arw" ? arw
                       : ext == ".cr3" ? cr3
                                       : raw;
    return file.put(data, size);
}

// The oracle of a development: the same file developed twice gives the same
// bytes. One that shows memory no decoder wrote (LibRaw takes its block of
// raw sites from the heap unfilled: a damaged DNG showed the reader's
// leftovers, different at every call) differs between the two; the target
// aborts with it, a finding, its reason in the fuzz log (fuzz_finding.h).
inline void require_same_development(const uint8_t* first, size_t firstBytes, const uint8_t* second,
                                     size_t secondBytes, const char* what)
{
    if (firstBytes == secondBytes && (firstBytes == 0 || std::memcmp(first, second, firstBytes) == 0))
        return;
    size_t at = 0;
    while (at < firstBytes && at < secondBytes && first[at] == second[at])
        ++at;
    tvfuzz::finding("%s: two developments of the same file differ (%zu and %zu bytes, first at byte %zu)", what,
                    firstBytes, secondBytes, at);
}

// The program's own road for a RAW file: described, and developed as its
// steps develop one (when its size is plausible), in the RAW reader, twice,
// to the same bytes. Each development runs in a reader of its own, a fresh
// process (one a call) with its own address layout and its heap filled with
// a byte of its own process number (src/raw_reader/main.cpp), so that
// memory no decoder wrote differs between the two. Two developments in the
// target's own process saw the same leftovers and were alike: a lossy DNG
// whose OpcodeList2 holds a MapTable, whose curves LibRaw 0.20 looks up
// unfilled on its stack, gave the same picture twice there, and differs
// between two readers at every run.
// `described`: the file's description as the reader gave it.
inline void develop_described_in_two_readers(const char* path, const tv::RawInfo& described,
                                             const tv::RawConversionOptions& options, int order, const char* what)
{
    if (!plausible_size(described.words[tv::RawInfo::kWidth], described.words[tv::RawInfo::kHeight]))
        return;
    tv::RawInfo info = described, second = described;
    tv::RawRows rows, again;
    const int developed = tv::read_raw_development(path, options, &info, order, &rows);
    if (developed > 0 && tv::read_raw_development(path, options, &second, order, &again) == developed)
        require_same_development(rows.data(), rows.size(), again.data(), again.size(), what);
}

// The same for a file not described yet: its description first, in a reader.
inline void develop_in_two_readers(const char* path, const tv::RawConversionOptions& options, int order,
                                   const char* what)
{
    tv::RawInfo described{};
    tv::RawColorInfo color{};
    color.words[0] = 1;
    const int bits = tv::read_raw_description(path, &color, &described, nullptr);
    if (bits == 16 || bits == 32)
        develop_described_in_two_readers(path, described, options, order, what);
}

} // namespace tvfuzz
