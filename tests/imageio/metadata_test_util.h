// Small builders for metadata fixtures: TIFF structures in either byte order,
// JPEG files made of chosen segments, a scratch folder, and a way to run
// exiftool without a shell.
#pragma once

#include <gtest/gtest.h>

#include "kit/scratch_dir.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Composes TIFF byte streams in memory, wraps them in JPEG segments, and reads back what an
// external tool reports about a file. Value blocks and IFDs share one growing buffer, and the
// offset returned by each append is what later entries, links and the header point to. So data
// goes in first, then the IFD that uses it, then the header is patched through set_first_ifd. The
// finished bytes pass through exif_payload into jpeg_of, while run_exiftool and split_tabs handle
// the reading side.
extern char** environ;

namespace metatest {

using Bytes = std::vector<uint8_t>;

// A TIFF structure built entry by entry. Data blocks and IFDs are appended in
// the order they are added; offsets count from the header at byte 0.
class TiffComposer {
public:
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        uint8_t field[4]; // the value field as stored
    };

    explicit TiffComposer(bool big_endian) : be_(big_endian) {
        bytes.push_back(be_ ? 'M' : 'I');
        bytes.push_back(be_ ? 'M' : 'I');
        put16(bytes, 42);
        // Offset of the first IFD, zero until set_first_ifd patches it at byte 4.
        put32(bytes, 0);
    }

    void put16(Bytes& b, uint32_t v) const {
        if (be_) {
            b.push_back(uint8_t(v >> 8));
            b.push_back(uint8_t(v));
        } else {
            b.push_back(uint8_t(v));
            b.push_back(uint8_t(v >> 8));
        }
    }
    void put32(Bytes& b, uint32_t v) const {
        if (be_) {
            put16(b, v >> 16);
            put16(b, v & 0xFFFF);
        } else {
            put16(b, v & 0xFFFF);
            put16(b, v >> 16);
        }
    }
    // Overwrites four existing bytes and never grows the buffer, so at + 4 must not exceed its
    // size.
    void patch32(size_t at, uint32_t v) {
        Bytes tmp;
        put32(tmp, v);
        std::copy(tmp.begin(), tmp.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }

    uint32_t add_data(const Bytes& raw) {
        // TIFF wants offsets on even bytes. Five bytes added after the 8-byte header end at 13, so
        // the next block is padded to start at 14.
        if (bytes.size() % 2)
            bytes.push_back(0);
        const uint32_t at = static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return at;
    }

    Entry entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) const {
        Entry e{tag, type, count, {0, 0, 0, 0}};
        Bytes tmp;
        // Values shorter than the field sit at its start. A big-endian SHORT of 1 must be stored
        // as 00 01 00 00; written as 32 bits it would be 00 00 00 01 and read as 0. With a count
        // of 2 the second SHORT stays zero, and above 2 the value is an offset, hence 32 bits.
        if (type == 3 && count <= 2)
            put16(tmp, value);
        else
            put32(tmp, value);
        std::copy(tmp.begin(), tmp.end(), e.field);
        return e;
    }
    Entry short_entry(uint16_t tag, uint32_t v) const { return entry(tag, 3, 1, v); }
    Entry long_entry(uint16_t tag, uint32_t v) const { return entry(tag, 4, 1, v); }
    Entry raw_entry(uint16_t tag, uint16_t type, uint32_t count, std::initializer_list<uint8_t> field) const {
        Entry e{tag, type, count, {0, 0, 0, 0}};
        // The bytes are stored as given, with no byte-order conversion, and the field has room for
        // four at most.
        std::copy(field.begin(), field.end(), e.field);
        return e;
    }
    // Appends the pairs to the buffer at once, 8 bytes each, and the entry keeps only their
    // offset. Signed numbers keep their bit pattern; pass type 10 to have them read as signed.
    Entry rationals_entry(uint16_t tag, std::initializer_list<std::pair<int32_t, int32_t>> values,
                          uint16_t type = 5) {
        Bytes raw;
        for (const auto& [n, d] : values) {
            put32(raw, static_cast<uint32_t>(n));
            put32(raw, static_cast<uint32_t>(d));
        }
        return entry(tag, type, static_cast<uint32_t>(values.size()), add_data(raw));
    }
    Entry rational_entry(uint16_t tag, int32_t num, int32_t den) { return rationals_entry(tag, {{num, den}}); }
    Entry ascii_entry(uint16_t tag, const std::string& text) {
        Bytes raw(text.begin(), text.end());
        raw.push_back(0);
        // The count includes the terminating NUL. "abc" makes 4 bytes and must sit inside the
        // field, while "abcd" makes 5 and goes to a data block.
        if (raw.size() <= 4) {
            Entry e{tag, 2, static_cast<uint32_t>(raw.size()), {0, 0, 0, 0}};
            std::copy(raw.begin(), raw.end(), e.field);
            return e;
        }
        return entry(tag, 2, static_cast<uint32_t>(raw.size()), add_data(raw));
    }

    // Appends an IFD (entries sorted by the caller) and returns its offset.
    uint32_t add_ifd(const std::vector<Entry>& entries, uint32_t next = 0) {
        if (bytes.size() % 2)
            bytes.push_back(0);
        const uint32_t at = static_cast<uint32_t>(bytes.size());
        put16(bytes, static_cast<uint32_t>(entries.size()));
        for (const Entry& e : entries) {
            put16(bytes, e.tag);
            put16(bytes, e.type);
            put32(bytes, e.count);
            bytes.insert(bytes.end(), e.field, e.field + 4);
        }
        // A next offset of zero ends the IFD chain.
        put32(bytes, next);
        return at;
    }
    // Position of the next-IFD offset, past the 2-byte count and 12 bytes per entry: an IFD at 8
    // with 3 entries has it at 46. Give it to patch32 to chain an IFD added later.
    size_t next_link_of(uint32_t ifd, size_t entry_count) const { return ifd + 2 + 12 * entry_count; }
    void set_first_ifd(uint32_t at) { patch32(4, at); }

    Bytes bytes;

private:
    bool be_;
};

inline void append_segment(Bytes& jpeg, uint8_t code, const Bytes& payload) {
    jpeg.push_back(0xFF);
    jpeg.push_back(code);
    // The stored length counts its own two bytes but not the marker, so a 10-byte payload gives
    // 12. Payloads must stay within 65533 bytes to fit 16 bits.
    const size_t len = payload.size() + 2;
    jpeg.push_back(uint8_t(len >> 8));
    jpeg.push_back(uint8_t(len));
    jpeg.insert(jpeg.end(), payload.begin(), payload.end());
}

// The length is passed separately because a prefix may contain NUL bytes, as the Exif one does.
inline Bytes with_prefix(const char* prefix, size_t prefix_len, const Bytes& body) {
    Bytes out(prefix, prefix + prefix_len);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes exif_payload(const Bytes& tiff) { return with_prefix("Exif\0\0", 6, tiff); }

// SOI, the segments, an empty scan, EOI. Enough for every metadata reader
// (none decodes), and exiftool finds the scan it expects.
inline Bytes jpeg_of(const std::vector<std::pair<uint8_t, Bytes>>& segments) {
    Bytes j{0xFF, 0xD8};
    for (const auto& [code, payload] : segments)
        append_segment(j, code, payload);
    append_segment(j, 0xDA, Bytes{1, 1, 0, 0, 0x3F, 0});
    j.push_back(0xFF);
    j.push_back(0xD9);
    return j;
}

using ScratchDir = tvkit::ScratchDir;

inline Bytes read_file(const std::filesystem::path& p) {
    // A file that cannot be opened gives an empty result, the same as an empty file.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr const char* kExiftool = "/usr/bin/exiftool";

inline bool have_exiftool() { return ::access(kExiftool, X_OK) == 0; }

// Runs exiftool with args (no shell) and returns its standard output, or
// nothing when it could not be started or failed.
inline std::optional<std::string> run_exiftool(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in order, so the pipe must be duplicated onto standard
    // output before its original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> all{kExiftool};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once the list is complete, since growing it could move the strings.
    // They stay owned by the list, which must outlive the spawn call.
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, kExiftool, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n = 0;
        // Drain the pipe before waiting: a child with more output than the pipe holds would block
        // and never exit. End of file arrives only because the parent has already closed its own
        // write end.
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (rc != 0)
        return std::nullopt;
    int status = 0;
    // Waiting also reaps the child. Output already collected is dropped if it was killed by a
    // signal or returned a nonzero status.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

// exiftool -T output: one line of tab-separated values.
inline std::vector<std::string> split_tabs(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        // Empty fields are kept so that columns stay aligned: "a", two tabs, "b" gives three
        // strings, and an empty line gives one empty string.
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    return out;
}

// Deterministic damage for robustness loops.
struct Lcg {
    // The caller's seed fixes the whole sequence.
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The state wraps modulo 2^64, which leaves its low bits with short periods, so only the
        // top 31 are returned. Results are below 2^31.
        return static_cast<uint32_t>(s >> 33);
    }
};

} // namespace metatest
