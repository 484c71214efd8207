#include "imageio/raw/decoder/raw_file_stream.h"

#include "imageio/formats/file_util.h"
#include "imageio/formats/jpeg_io.h"
#include "imageio/raw/decoder/raw_photo_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstring>
#include <memory>
#include <new>
#include <streambuf>

#include <jpeglib.h>

#include <fcntl.h>
#include <unistd.h>

namespace tv {

namespace {

class WindowedFileBuffer final : public std::streambuf {
public:
    WindowedFileBuffer(int fd, std::unique_ptr<char[]> window) : fd_(fd), window_(std::move(window)) {}
    ~WindowedFileBuffer() override { close(fd_); }
    WindowedFileBuffer(const WindowedFileBuffer&) = delete;
    WindowedFileBuffer& operator=(const WindowedFileBuffer&) = delete;

    void set_before_access(bool (*hook)(void*), void* context)
    {
        hook_ = hook;
        context_ = context;
    }
    void set_seek_limit(int64_t seeks) { seeks_left_ = seeks; }
    bool seek_limit_reached() const { return limit_reached_; }
    int64_t seeks() const { return seeks_; }

protected:
    int_type underflow() override
    {
        if (gptr() && gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        const int64_t p = position();
        // Past the end of the file nothing is read and the window stays. A
        // damaged file sends the parser past its end again and again between
        // the tags it reads, and each of those reads cost a fresh read of the
        // whole window: identifying damaged files of up to 64 KiB read the
        // file 36 times on average, and now about 4 times, counting the
        // other readers of a refused DNG.
        if (p >= end_) {
            setg(nullptr, nullptr, nullptr);
            pos_ = p;
            return traits_type::eof();
        }
        before_access();
        // Windows start on 4 KiB boundaries: a parser that steps back a few
        // bytes (to a tag it passed) stays inside the window.
        const int64_t start = p & ~int64_t{4095};
        const int64_t got = fileio::read_at_offset(fd_, window_.get(), WindowedFileStream::kWindow, start);
        if (got < WindowedFileStream::kWindow)
            end_ = std::min(end_, start + got); // no byte from here on
        if (got > 0) {
            start_ = start;
            length_ = got;
        }
        if (got <= p - start) {
            setg(nullptr, nullptr, nullptr);
            pos_ = p;
            return traits_type::eof();
        }
        setg(window_.get(), window_.get() + (p - start), window_.get() + got);
        return traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* s, std::streamsize n) override
    {
        std::streamsize done = 0;
        while (done < n) {
            if (gptr() && gptr() < egptr()) {
                const std::streamsize k = std::min<std::streamsize>(egptr() - gptr(), n - done);
                std::memcpy(s + done, gptr(), size_t(k));
                gbump(int(k));
                done += k;
                continue;
            }
            if (n - done >= WindowedFileStream::kWindow) {
                before_access();
                const int64_t p = position();
                const int64_t got = fileio::read_at_offset(fd_, s + done, n - done, p);
                if (got <= 0)
                    break;
                done += got;
                move_to(p + got);
                continue;
            }
            if (traits_type::eq_int_type(underflow(), traits_type::eof()))
                break;
        }
        return done;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        before_access();
        ++seeks_;
        if (seeks_left_ >= 0 && seeks_left_-- == 0) {
            limit_reached_ = true;
            throw LIBRAW_EXCEPTION_IO_CORRUPT;
        }
        if (dir == std::ios_base::cur && off == 0)
            return pos_type(off_type(position())); // tell(), asked before nearly every tag
        int64_t base = 0;
        if (dir == std::ios_base::cur)
            base = position();
        else if (dir == std::ios_base::end) {
            const off_t end = lseek(fd_, 0, SEEK_END);
            if (end < 0)
                return pos_type(off_type(-1));
            base = end;
        }
        int64_t target = 0;
        if (__builtin_add_overflow(base, int64_t(off), &target) || target < 0)
            return pos_type(off_type(-1));
        move_to(target);
        return pos_type(off_type(target));
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    int64_t position() const { return gptr() ? start_ + (gptr() - eback()) : pos_; }

    void before_access()
    {
        if (hook_ && hook_(context_))
            hook_ = nullptr;
    }

    void move_to(int64_t p)
    {
        if (p >= start_ && p < start_ + length_) {
            setg(window_.get(), window_.get() + (p - start_), window_.get() + length_);
            return;
        }
        setg(nullptr, nullptr, nullptr);
        pos_ = p;
    }

    int fd_;
    std::unique_ptr<char[]> window_;
    int64_t start_ = 0, length_ = 0; // the window's place in the file
    int64_t pos_ = 0;                // the position while outside the window
    int64_t end_ = INT64_MAX;        // no byte at or past this (known from a short read)
    bool (*hook_)(void*) = nullptr;
    void* context_ = nullptr;
    int64_t seeks_ = 0, seeks_left_ = -1;
    bool limit_reached_ = false;
};

WindowedFileBuffer* buffer_of(const std::unique_ptr<std::streambuf>& f)
{
    return static_cast<WindowedFileBuffer*>(f.get());
}

} // namespace

// The base opens nothing for an empty name; the name and size are set here as
// its constructor sets them.
WindowedFileStream::WindowedFileStream(const char* path, int64_t size) : LibRaw_file_datastream("")
{
    filename = path;
    _fsize = size;
    const int fd = open_raw_photo(path);
    if (fd < 0)
        return;
    std::unique_ptr<char[]> window(new (std::nothrow) char[size_t(kWindow)]);
    WindowedFileBuffer* buffer = window ? new (std::nothrow) WindowedFileBuffer(fd, std::move(window)) : nullptr;
    if (!buffer) {
        close(fd);
        return;
    }
    f.reset(buffer);
}

void WindowedFileStream::set_before_access(bool (*hook)(void* context), void* context)
{
    if (f)
        buffer_of(f)->set_before_access(hook, context);
}

void WindowedFileStream::set_seek_limit(int64_t seeks)
{
    if (f)
        buffer_of(f)->set_seek_limit(seeks);
}

bool WindowedFileStream::seek_limit_reached() const
{
    return f && buffer_of(f)->seek_limit_reached();
}

int64_t WindowedFileStream::seeks() const
{
    return f ? buffer_of(f)->seeks() : 0;
}

int WindowedFileStream::jpeg_src(void* jpegdata)
{
    const int r = LibRaw_abstract_datastream::jpeg_src(jpegdata);
    if (r != 0)
        return r;
    // The decoder's error manager is LibRaw's. Its warnings are heard here:
    // nothing is printed, nothing stops, the decode goes on as LibRaw's does,
    // and ZQLibRaw::unpack_checked refuses its result.
    auto* cinfo = static_cast<jpeg_decompress_struct*>(jpegdata);
    cinfo->client_data = this;
    cinfo->err->emit_message = &WindowedFileStream::hear_jpeg_warning;
    cinfo->err->error_exit = &WindowedFileStream::leave_jpeg_decode;
    return 0;
}

void WindowedFileStream::hear_jpeg_warning(jpeg_common_struct* cinfo, int msgLevel)
{
    if (msgLevel < 0 && jpeg_warning_means_damage(cinfo->err->msg_code))
        static_cast<WindowedFileStream*>(cinfo->client_data)->jpegDamaged_ = true;
}

// LibRaw's own error exit throws out of libjpeg, and LibRaw lets go of the
// decompressor only when the error comes while rows are read: one in the
// header or in jpeg_start_decompress (a tile that is no JPEG, a Huffman
// table that makes no code) left it behind: 18-35 KB in the files found,
// and a progressive tile's coefficients with them (found by fuzzing, where
// the sanitizer's leak report ended the reader). It is let go here, then LibRaw's exception is
// thrown as LibRaw's exit throws it; LibRaw's own jpeg_destroy_decompress
// afterwards finds nothing left and does nothing.
void WindowedFileStream::leave_jpeg_decode(jpeg_common_struct* cinfo)
{
    jpeg_destroy(cinfo);
    throw LIBRAW_EXCEPTION_DECODE_JPEG;
}

} // namespace tv
