// Small stdio helpers the readers and writers of imageio share: FILE
// ownership, bounded positioning, fixed-width integers in either byte order,
// and the write-beside-then-rename save. Internal to imageio (jpeg_io.h passes
// ReplacementFile and last_file_write_error on to its callers); the helpers
// live in namespace
// tv::fileio so that a file with local helpers of the same names stays
// unambiguous.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace tv {

namespace fileio {

// fclose for std::unique_ptr, which never passes it a null FILE*.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Positions f at pos bytes from the start; false for a negative pos (a
// damaged offset) or a failed seek.
bool seek_to(FILE* f, int64_t pos);

// The size of f in bytes, the position left where it was; -1 when it cannot
// be had.
int64_t file_size(FILE* f);

// Up to n bytes at pos of the open descriptor fd into dst, without moving any
// position (pread, retried when interrupted); fewer at the end of the file or
// on an error. Returns the count read.
int64_t read_at_offset(int fd, void* dst, int64_t n, int64_t pos);

// The TIFF byte-order mark "II" (0x4949) means little-endian; every other
// order value reads big-endian, which is also how PSD and ICC numbers are
// stored.
inline constexpr int kLittleEndianMark = 0x4949;
inline constexpr int kBigEndianMark = 0x4D4D;

inline uint16_t load_u16(const unsigned char* p, int order)
{
    return order == kLittleEndianMark ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                                      : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t load_u32(const unsigned char* p, int order)
{
    if (order == kLittleEndianMark)
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The fixed-order forms, for structures that have only one byte order (the
// TIFF blocks this system writes, PSD, ICC).
inline uint16_t load_le16(const unsigned char* p) { return load_u16(p, kLittleEndianMark); }
inline uint32_t load_le32(const unsigned char* p) { return load_u32(p, kLittleEndianMark); }
inline uint32_t load_be32(const unsigned char* p) { return load_u32(p, kBigEndianMark); }

// The fewest bytes of a codec's data that can decode to `decoded` units when
// one byte decodes to at most `expansion` of them (decoded / expansion
// rounded up, so no product overflows): a file whose data is shorter cannot
// hold what its header declares.
inline uint64_t bytes_to_hold(uint64_t decoded, uint64_t expansion)
{
    return decoded / expansion + (decoded % expansion != 0);
}

// The expansion a codec without a bound of its own is held to (an adaptive
// or transform coder codes a flat field in next to nothing): no photo comes
// near it, and beyond it a file is refused as a layout the program cannot
// read rather than called damaged.
inline constexpr uint64_t kUnboundedCodecExpansion = 65536;

// Reads one value at the current position; false on a short read, *v then
// untouched.
bool read_u16(FILE* f, int order, uint16_t* v);
bool read_u32(FILE* f, int order, uint32_t* v);

} // namespace fileio

// A file written beside its final path under a unique temporary name and moved
// over the path by commit() only when everything was written: saving never
// destroys an existing file, whatever goes wrong on the way (full disk, a
// library error, a crash). Destroying it without a commit removes the
// temporary file. Used by every writer of imageio (JPEG, TIFF, Radiance,
// ghosting masks, presets). The temporary file of open() is recorded
// (live_temporary_files.h) until it is renamed or removed, so a process that
// ends part way removes it; the staged file of open_staged is meant to
// outlive the call and is not. A path that is a device or a pipe is refused
// at open (renaming over it would replace the node rather than write through
// it), and so is a folder (EISDIR), before anything is written.
//
// Every failure it meets (the create, a write that left the stream in error,
// the flush, sync, close or rename) is noted as this thread's
// last_file_write_error(), so that a caller which only gets a writer's code
// can still say why the save failed.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Creates the temporary file in path's folder; false when it cannot.
    bool open(const char* path);
    // The form for a file written over several calls (the Radiance strip
    // writer): the temporary file has the fixed name staged_name(path), so a
    // later call finds it. resume false creates it afresh, resume true
    // appends to the one an earlier call left with suspend(); false when it
    // cannot (for resume: no earlier strip left one).
    bool open_staged(const char* path, bool resume);
    static std::string staged_name(const char* path);
    // Flushes and closes the temporary file, leaving it for a later
    // open_staged(path, true) and the path untouched; false (temporary file
    // removed) when the flush or close fails.
    bool suspend();
    FILE* file() const { return file_; }
    // Flushes, closes and renames over the path; false (temporary file
    // removed, path untouched) when any of it fails. With sync the data is
    // also forced to the disk before the rename, so that a crash right after
    // cannot leave an empty file under the name.
    bool commit(bool sync = false);
    // Closes and removes the temporary file. When the stream is in error (a
    // failed write: full disk, file-size limit), the error is noted first.
    void abandon();

    // Test hook: every commit waits this long between closing the temporary
    // file and renaming it, so a test can end the process in the middle of
    // a save.
    static void set_commit_delay_for_tests(int milliseconds);

private:
    // Takes fd (the open temporary file) as file_; false, the temporary
    // removed, when it cannot.
    bool adopt(int fd, std::string temp, const char* path, const char* mode);
    // Flushes (with sync also to the disk) and closes file_; false when any
    // of it fails.
    bool close_file(bool sync);

    FILE* file_ = nullptr;
    std::string target_;
    std::string temp_;
};

// The system error (an errno value: ENOSPC, EFBIG, EACCES, ENOENT, EISDIR,
// ...) behind the last failure of a ReplacementFile on the calling thread: a
// file that could not be created, written, flushed or renamed into place. 0
// after a successful open, so a writer that failed for another reason (a bad
// argument, a library error, no memory) leaves 0. Read it right after a
// writer returned its failure code.
int last_file_write_error();

} // namespace tv
