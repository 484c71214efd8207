#include "imageio/raw/wire/raw_reader_replies.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/raw/raw_reader.h"

#include <algorithm>

#include <libraw/libraw.h>

namespace tv::rawreader {

// Whether a reply's header is one of this build's, judged as soon as it has
// come: nothing past it is read from one that is not. The reader greeted as
// one of this build, so a reply of another is nonsense.
bool reply_header_holds(const rawreader::RecordHeader& h)
{
    return h.mark == rawreader::kReplyMark && h.ours(sizeof(rawreader::Reply));
}

// The largest preview LibRaw unpacks: none of more bytes than its
// LIBRAW_MAX_THUMBNAIL_MB (512 MB in 0.20), of either kind (measured: a
// bitmap or a JPEG declared 600 MB in a sparse file is refused at once, one
// of 512 MB less a byte is read), and its Exif header before a JPEG.
constexpr uint64_t kLargestPreview = (uint64_t{LIBRAW_MAX_THUMBNAIL_MB} << 20) + kPreviewBeyondFile;

// A bitmap preview's samples are the file's own bytes: stored as they are
// (a DNG's), or spread or decoded from fewer (a thumbnail of one layer
// spread to three colours, Kodak's compressed ones); an honest preview is
// a part of a file that holds the photo's raw data beside it, so three
// times the file is far beyond any (and a file of 4 kB answers no preview
// of hundreds of megabytes).
constexpr uint64_t kPreviewBytesPerFileByte = 3;

uint64_t jpeg_preview_room(uint64_t fileBytes)
{
    return fileBytes > kLargestPreview ? kLargestPreview : std::min(fileBytes + kPreviewBeyondFile, kLargestPreview);
}

uint64_t preview_room(uint64_t fileBytes)
{
    return fileBytes > kLargestPreview ? kLargestPreview
                                       : std::min(fileBytes * kPreviewBytesPerFileByte + kPreviewBeyondFile,
                                                  kLargestPreview);
}

// The pixels a description promises: its sensor's or its shown size,
// whichever is larger. The output stage fits every development of it
// within that many (raw_output_stage's capacity), half size included.
uint64_t described_pixels(const RawInfo& info)
{
    const auto pixels = [](int32_t w, int32_t h) { return uint64_t(std::max(w, 0)) * uint64_t(std::max(h, 0)); };
    return std::max(pixels(info.words[RawInfo::kSensorWidth], info.words[RawInfo::kSensorHeight]),
                    pixels(info.words[RawInfo::kWidth], info.words[RawInfo::kHeight]));
}

// Conversion type 2: a small 8-bit image of the size the description's
// words 2 and 3 ask for, or smaller.
constexpr int32_t kSmallImageType = 2;

// The most a development may answer: rows of as many pixels as the
// description promises, 3 samples of 2 bytes (1 for rowBits 8), or the
// small image's 3 bytes a pixel.
uint64_t development_room(const rawreader::Request& q)
{
    if (q.options.conversion_type == kSmallImageType)
        return uint64_t(std::max(q.info.words[RawInfo::kSamplesPerPixel], 0)) *
               uint64_t(std::max(q.info.words[RawInfo::kBitsPerSample], 0)) * 3;
    const uint64_t pixels = described_pixels(q.info);
    return pixels > UINT64_MAX / 6 ? UINT64_MAX : pixels * 3 * (q.rowBits == 8 ? 1 : 2);
}

// The shape of the rows a development answered, held to its request; nothing
// when the answer is not one the request allows: more pixels than the
// description promised (12000 x 12000 rows answered for a photo described as
// 64 x 64 were taken, 826 MB), a row count other than their height, or
// block bytes other than theirs.
std::optional<RowsShape> answered_rows(const rawreader::Request& q, const rawreader::Reply& r)
{
    RowsShape s;
    if (q.options.conversion_type == kSmallImageType) {
        s = {r.info.words[RawInfo::kSamplesPerPixel], r.info.words[RawInfo::kBitsPerSample], 1};
        if (s.width > q.info.words[RawInfo::kSamplesPerPixel] || s.height > q.info.words[RawInfo::kBitsPerSample])
            return std::nullopt;
    } else {
        s = {r.info.words[RawInfo::kWidth], r.info.words[RawInfo::kHeight], q.rowBits == 8 ? 1 : 2};
        if (s.width > 0 && s.height > 0 && uint64_t(s.width) * uint64_t(s.height) > described_pixels(q.info))
            return std::nullopt;
    }
    if (s.width <= 0 || s.height <= 0 || r.code != s.height ||
        r.blockBytes != uint64_t(s.width) * uint64_t(s.height) * 3 * uint64_t(s.sampleBytes))
        return std::nullopt;
    return s;
}

// A preview's bytes, held to what it can be: a JPEG's to the file's (as
// above), a bitmap's to its samples; either to what a preview of the file
// can be.
bool preview_bytes_hold(const rawreader::Reply& r, uint64_t fileBytes)
{
    if (r.blockBytes == 0)
        return true;
    if (r.previewKind == rawreader::PreviewKind::Jpeg)
        return r.blockBytes <= jpeg_preview_room(fileBytes);
    const auto samples = checked_size_product({r.previewWidth, r.previewHeight, r.previewColors, r.previewBits / 8});
    return r.previewKind == rawreader::PreviewKind::Bitmap && samples && r.blockBytes <= *samples &&
           r.blockBytes <= preview_room(fileBytes);
}

// The shared block holds the first `bytes` the reply names.
static bool block_has(uint64_t bytes, uint64_t blockSize) { return bytes <= blockSize && bytes <= SIZE_MAX; }

int description_reply(const rawreader::Reply& r, bool withPreview, uint64_t blockSize)
{
    if (!reply_header_holds(r.header))
        return kRawReaderFailed;
    // A description is of 16 bits, or 32 for a floating-point DNG.
    if (r.code >= 0 && r.code != 16 && r.code != 32)
        return kRawReaderFailed;
    // Held to the file's size by its block (prepare).
    if (withPreview && r.previewKind == rawreader::PreviewKind::Jpeg && !block_has(r.blockBytes, blockSize))
        return kRawReaderFailed;
    return 1;
}

int preview_reply(const rawreader::Reply& r, uint64_t fileBytes, uint64_t blockSize)
{
    if (!reply_header_holds(r.header))
        return kRawReaderFailed;
    if (r.code > 1)
        return kRawReaderFailed; // 1 a preview, 0 none
    if (r.code != 1)
        return answered_code(r.code);
    if (!preview_bytes_hold(r, fileBytes) || !block_has(r.blockBytes, blockSize))
        return kRawReaderFailed;
    return 1;
}

int development_reply(const rawreader::Request& q, const rawreader::Reply& r, uint64_t blockSize, RowsShape* shape)
{
    if (!reply_header_holds(r.header))
        return kRawReaderFailed;
    if (r.code <= 0)
        return answered_code(r.code);
    const std::optional<RowsShape> rows = answered_rows(q, r);
    if (!rows || !block_has(r.blockBytes, blockSize))
        return kRawReaderFailed;
    *shape = *rows;
    return 1;
}

// A description as the reader answered it, its texts ended where the layout
// promises (an honest reader's always are): the program reads them as C
// strings.
RawInfo answered_info(const RawInfo& answered)
{
    RawInfo info = answered;
    info.make_model()[RawInfo::kMakeModelSize - 1] = 0;
    info.capture_time()[RawInfo::kCaptureTimeSize - 1] = 0;
    return info;
}

// What an answered reader's code means to the caller: its allocation failing
// (against the limit the call set it) is the reader's memory limit.
int answered_code(int32_t code)
{
    return code == -4 || code == LIBRAW_UNSUFFICIENT_MEMORY ? kRawReaderOutOfMemory : code;
}

} // namespace tv::rawreader
