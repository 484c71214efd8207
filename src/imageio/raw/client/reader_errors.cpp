#include "imageio/raw/client/reader_errors.h"

#include "imageio/raw/client/raw_reader_client.h"
#include "imageio/raw/wire/raw_reader_records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tv::rawclient {

namespace {

// The length of the UTF-8 character that begins `s`, or 0 when it does not
// begin one (a stray continuation, an overlong form, a surrogate, past
// U+10FFFF, cut short) or the character is a C1 control (U+0080-U+009F),
// which some terminals take as the start of a command.
size_t utf8_character(std::string_view s)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        if (lead == 0xC2)
            low = 0xA0; // past the C1 controls
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    if (length == 0 || s.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string visible_reader_line(std::string_view line)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
            ++i;
        } else if (const size_t n = c >= 0x80 ? utf8_character(line.substr(i)) : 0; n > 0) {
            out.append(line.substr(i, n));
            i += n;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
        }
    }
    return out;
}

ReaderErrors::ReaderErrors(int fd, std::FILE* out) : fd_(fd), out_(out)
{
    if (fd_ >= 0) {
        const int flags = fcntl(fd_, F_GETFL);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)
            close_pipe(); // a blocking read would hold the call: the reader's lines are not worth that
    }
    // As large as an unprivileged process may make it (its pages are
    // memory only once written): a reader that writes without end has a
    // pipe of it dropped a look, each look's cost to the program the same
    // whatever the size, its own cost in writing them sixteen times that of
    // the default 64 kB. Where the system refuses, the pipe stays as it is.
    if (fd_ >= 0)
        fcntl(fd_, F_SETPIPE_SZ, int(kPipeBytes));
}

ReaderErrors::~ReaderErrors() { close_pipe(); }

ReaderErrors::ReaderErrors(ReaderErrors&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), out_(o.out_), pid_(o.pid_), line_(std::move(o.line_)), passed_(o.passed_),
      filteredCall_(o.filteredCall_), nextLook_(o.nextLook_), null_(std::exchange(o.null_, -1)), cut_(o.cut_)
{
}

ReaderErrors& ReaderErrors::operator=(ReaderErrors&& o) noexcept
{
    if (this != &o) {
        close_pipe();
        fd_ = std::exchange(o.fd_, -1);
        out_ = o.out_;
        pid_ = o.pid_;
        line_ = std::move(o.line_);
        passed_ = o.passed_;
        filteredCall_ = o.filteredCall_;
        nextLook_ = o.nextLook_;
        null_ = std::exchange(o.null_, -1);
        cut_ = o.cut_;
    }
    return *this;
}

void ReaderErrors::close_pipe()
{
    for (int* fd : {&fd_, &null_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

int ReaderErrors::wait_ms(std::chrono::steady_clock::time_point now, int most) const
{
    if (fd_ < 0 || now >= nextLook_)
        return most;
    // Rounded up: a wait that ends before the look is due only wakes the
    // caller for nothing.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextLook_ - now).count();
    return int(std::min<int64_t>(left, most));
}

void ReaderErrors::look(std::chrono::steady_clock::time_point now)
{
    nextLook_ = now + kPause;
    drain(drop() ? kLineBytes : kBufferBytes);
}

// Past the bound, drops what has come but for its last kLineBytes, spliced
// to /dev/null: the kernel lets the pipe's pages go without copying them,
// for less than the reader's writing them cost it (reading them, the
// program spent about as long as the reader, and more on each line found in
// them). True when it dropped some: then only the kLineBytes left are the
// next read's (the reader, woken by the room the drop made, may have
// filled it again already). Where
// that cannot be done, what has come is read.
bool ReaderErrors::drop()
{
    if (fd_ < 0 || passed_ < kPassedBytes)
        return false;
    if (null_ < 0)
        null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int waiting = 0;
    if (null_ < 0 || ioctl(fd_, FIONREAD, &waiting) != 0 || size_t(waiting) <= kLineBytes ||
        splice(fd_, nullptr, null_, nullptr, size_t(waiting) - kLineBytes, SPLICE_F_NONBLOCK) <= 0)
        return false;
    line_.clear();
    cut_ = true;
    return true;
}

bool ReaderErrors::drain(size_t most)
{
    if (fd_ < 0)
        return false;
    char bytes[kBufferBytes];
    most = std::min(most, sizeof bytes);
    ssize_t n;
    while ((n = ::read(fd_, bytes, most)) < 0 && errno == EINTR) {
    }
    if (n == 0)
        close_pipe();
    if (n <= 0)
        return false;
    take(bytes, size_t(n));
    return size_t(n) == most;
}

void ReaderErrors::finish()
{
    // What an ended reader left is the pipe's capacity at the most (1 MB,
    // the most an unprivileged process may make it); a process of its own
    // that still writes there is not waited for.
    constexpr int kMostReads = int((size_t{1} << 20) / kBufferBytes) + 1;
    for (int i = 0; i < kMostReads; ++i) {
        if (!drain(drop() ? kLineBytes : kBufferBytes))
            break;
    }
    if (!line_.empty())
        pass();
    close_pipe();
}

void ReaderErrors::take(const char* bytes, size_t count)
{
    if (cut_) {
        // The end of a line whose start was dropped: not a line of its own.
        const auto* newline = static_cast<const char*>(std::memchr(bytes, '\n', count));
        if (!newline)
            return;
        cut_ = false;
        count -= size_t(newline + 1 - bytes);
        bytes = newline + 1;
    }
    while (count > 0) {
        const auto* newline = static_cast<const char*>(std::memchr(bytes, '\n', count));
        const size_t upTo = newline ? size_t(newline - bytes) : count;
        const size_t taken = std::min(upTo, kLineBytes - line_.size());
        line_.append(bytes, taken);
        bytes += taken;
        count -= taken;
        if (taken < upTo) {
            pass(); // a long line, in pieces
        } else if (newline) {
            pass();
            ++bytes;
            --count;
        }
    }
}

void ReaderErrors::pass()
{
    constexpr size_t kMark = sizeof rawreader::kFilteredCallLine - 1;
    if (line_.compare(0, kMark, rawreader::kFilteredCallLine) == 0 && line_.size() > kMark && line_.size() < kMark + 6 &&
        std::all_of(line_.begin() + kMark, line_.end(), [](char c) { return c >= '0' && c <= '9'; }))
        filteredCall_ = std::stoi(line_.substr(kMark));
    if (passed_ < kPassedBytes) {
        const std::string shown = visible_reader_line(line_);
        std::fprintf(out_, "%s[%d]: %.*s\n", kProgramName, int(pid_), int(shown.size()), shown.data());
        passed_ += line_.size() + 1;
        if (passed_ >= kPassedBytes)
            std::fprintf(out_, "%s[%d]: (the rest of what it wrote is left out)\n", kProgramName, int(pid_));
    }
    line_.clear();
}

} // namespace tv::rawclient
