// The file stream every RAW read of the engine hands to LibRaw (through
// ZQLibRaw::open_path): LibRaw's own file stream class, whose reading,
// seeking, line and number parsing stay LibRaw's code, over a buffer that
// keeps a 64 KiB window of the file.
//
// LibRaw's file stream reads through a std::filebuf, which drops its buffer at
// every seek; identification seeks before nearly every tag, so each value
// read cost an lseek and an 8 KiB read. On this machine those two system
// calls took 46 % of the processor time of identifying a 64 KiB file (60
// identifications a second under the fuzzing sanitizers). The window moves
// without the kernel; a read of a window or more goes straight from the file
// into the caller's memory. Positions behave as the filebuf's: any position
// from 0 on, past the end too (reading there gives nothing); a seek before 0
// fails and moves nothing.
#pragma once

#include <cstdint>

#include <libraw/libraw.h>

struct jpeg_common_struct; // jpeglib.h

namespace tv {

class WindowedFileStream final : public LibRaw_file_datastream {
public:
    static constexpr int64_t kWindow = 64 << 10;

    // path: the file; size: its size as stat gave it (LibRaw's size()).
    // valid() is 0 when the file cannot be opened or memory is short.
    WindowedFileStream(const char* path, int64_t size);

    // hook(context) runs before each seek (tells too) and each read from the
    // file until it returns true; null removes it. ZQLibRaw's unpack prepares
    // LibRaw's block of undecoded data with it: LibRaw allocates the block
    // and then seeks to the raw data, before its decoder reads a byte. (A
    // read from the window of a small file reaches no hook; unpack's seek
    // does.)
    void set_before_access(bool (*hook)(void* context), void* context);

    // Bounds the seeks (tells included) from now on: the one past `seeks`
    // throws LibRaw's I/O exception, which LibRaw's open turns into an error
    // return; a negative count removes the bound. LibRaw 0.20 has parsers
    // whose loops a damaged file stops from advancing (a CR3 box whose 64-bit
    // size is 0 is read again for ever); every turn of such a loop seeks, so
    // the bound ends it. seek_limit_reached() tells whether it did.
    void set_seek_limit(int64_t seeks);
    bool seek_limit_reached() const;
    int64_t seeks() const; // seeks and tells so far

    // LibRaw's JPEG source (a lossy DNG's tiles are decoded by libjpeg from
    // this stream), which also hears libjpeg's warnings and ends its errors.
    // libjpeg warns that image data ended early, is corrupt or breaks its
    // progression, and goes on with filler; LibRaw 0.20 leaves those
    // warnings to libjpeg's default handler, which prints the first and
    // nothing more, and keeps the filler as the photo: a flat grey image,
    // developed without an error.
    int jpeg_src(void* jpegdata) override;
    // Whether libjpeg has said so of a JPEG read from this stream.
    bool jpeg_damaged() const { return jpegDamaged_; }

private:
    static void hear_jpeg_warning(jpeg_common_struct* cinfo, int msgLevel);
    [[noreturn]] static void leave_jpeg_decode(jpeg_common_struct* cinfo);
    bool jpegDamaged_ = false;
};

} // namespace tv
