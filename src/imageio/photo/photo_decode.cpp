#include "imageio/photo/photo.h"
#include "imageio/photo/photo_rows.h"

#include "imageio/imageio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace tv {

namespace {

// The room a decode reserved for a RAW preview's bytes and the image it
// makes of them (read_raw_preview), held until the image is made: decodes
// run side by side (Step 1's): each image made within the program's room
// alone, five of 512 MB beside their previews go past a control group of
// 2 GiB.
struct ImageRoom {
    MemoryReservation reserved;
    uint64_t spent = 0; // of it, the preview's bytes

    // True when an image of `bytes` fits in what the preview left of it,
    // or beside it in the room (without waiting: the decode holds room).
    bool holds(uint64_t bytes)
    {
        const uint64_t left = reserved.bytes() > spent ? reserved.bytes() - spent : 0;
        return bytes <= left || reserved.grow(bytes - left);
    }
};

// Where decoded rows go: a caller's stack slot, or an image made as the
// rows decode, within `room` when one is held.
struct Target {
    const PhotoSlot* slot = nullptr;
    PhotoImage* image = nullptr;
    int32_t bits = 8;
    ImageRoom* room = nullptr;
};

// 1 when a photo shown as w x h of spp samples can go into the target; else
// -2 (a slot made for another photo, or a size beyond memory's reach).
int target_takes(const Target& t, int32_t w, int32_t h, int32_t spp)
{
    if (t.slot)
        return w == t.slot->width && h == t.slot->height && spp == t.slot->samples ? 1 : -2;
    return checked_size_product({w, h, spp, t.bits / 8}) ? 1 : -2;
}

uint8_t* reserve(Target& t, int32_t w, int32_t h, int32_t spp, int* code)
{
    if (t.slot)
        return t.slot->pixels;
    try {
        t.image->pixels.resize(static_cast<size_t>(w) * h * spp * (t.bits / 8));
    } catch (const std::exception&) {
        *code = -4;
        return nullptr;
    }
    t.image->width = w;
    t.image->height = h;
    t.image->samples = spp;
    t.image->bits = t.bits;
    return t.image->pixels.data();
}

// Rows of a photo held as they decode (decoded_bytes_to_hold), not as the
// file declares them: a file of junk is refused at its first strip having
// cost a few megabytes. What is held is zero-filled kZeroedAhead at a time
// ahead of the rows: on the test machine (a virtual machine) pages first
// touched by a fill of their own cost less than pages first touched a row at
// a time between the decoder's writes, which made a 24-megapixel Deflate
// TIFF decode some 15 % slower (1.2 s against 1.0 s, measured alternately);
// zero-filled ahead it is as fast as zero-filled whole before the first row.
class GrowingRows {
public:
    GrowingRows(size_t rowBytes, int32_t height) : rowBytes_(rowBytes), whole_(rowBytes * static_cast<size_t>(height))
    {}

    // The next row, held; null when memory is short.
    uint8_t* next()
    {
        const size_t start = rows_ * rowBytes_, end = start + rowBytes_;
        if (end > bytes_.capacity()) {
            // Whole rows, at least one more.
            const size_t hold = decoded_bytes_to_hold(start, whole_);
            const size_t rows = std::max((hold + rowBytes_ - 1) / rowBytes_, rows_ + 1);
            try {
                std::vector<uint8_t> grown;
                grown.reserve(std::min(rows * rowBytes_, whole_));
                grown.assign(bytes_.begin(), bytes_.end());
                bytes_.swap(grown);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        if (end > bytes_.size()) {
            try {
                bytes_.resize(std::min(bytes_.capacity(), std::max(end, bytes_.size() + kZeroedAhead)));
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        ++rows_;
        return bytes_.data() + start;
    }

    const uint8_t* data() const { return bytes_.data(); }
    std::vector<uint8_t> take()
    {
        bytes_.resize(rows_ * rowBytes_);
        return std::move(bytes_);
    }
    void release() { std::vector<uint8_t>().swap(bytes_); }

private:
    static constexpr size_t kZeroedAhead = size_t{4} << 20;
    size_t rowBytes_;
    size_t whole_;
    size_t rows_ = 0;
    std::vector<uint8_t> bytes_;
};

// Turns a 16-bit image half round: pixel i of n becomes pixel n - 1 - i.
// src and dst may be the same buffer.
void turn_half_16(int32_t w, int32_t h, int32_t spp, const uint8_t* src, uint8_t* dst)
{
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    const size_t px = static_cast<size_t>(spp) * 2;
    std::vector<uint8_t> a(px), b(px);
    for (size_t i = 0, j = n; i < j--; ++i) {
        std::memcpy(a.data(), src + i * px, px);
        std::memcpy(b.data(), src + j * px, px);
        std::memcpy(dst + i * px, b.data(), px);
        std::memcpy(dst + j * px, a.data(), px);
    }
}

// Shows src (w x h, spp samples of `bits`) in Exif orientation `turn` into
// dst. 16-bit images take the quarter turns, the half turn and the
// transposition, the only turns a 16-bit source is ever shown in
// (developed RAW photos).
int orient(int32_t turn, int32_t w, int32_t h, int32_t spp, int32_t bits, const uint8_t* src, uint8_t* dst)
{
    if (bits == 8)
        return copy_exif_oriented_8bit(turn, w, h, spp, src, dst) > 0 ? 1 : -2;
    if (turn == 3) {
        turn_half_16(w, h, spp, src, dst);
        return 1;
    }
    const int32_t angle = turn == 6 ? 90 : turn == 8 ? 270 : turn == 5 ? -90 : 0;
    if (angle == 0)
        return -5;
    return rotate_image_90(angle, w, h, spp, 16, src, dst) > 0 ? 1 : -2;
}

// Every row of the source into the target, shown in `orientation`. Grey
// rows of every format arrive as RGB unless the caller keeps them as stored
// (`grey`): the workflow works on three samples a pixel from the list's
// thumbnails to the saved file (the merge, the alignment and the fusion take
// no fewer), and a grey photo is one whose three are equal; a caller that
// reduces the photo first spreads the small result. Grey rows gathered to be
// turned are held and turned at one sample, and spread as they land in the
// target: held at three they would cost three times the photo on top of it.
int deliver(RowSource& source, PhotoFormat format, int32_t orientation, Target& t, PhotoGrey grey = PhotoGrey::AsRgb)
{
    const RowLayout& stored = source.layout();
    const int32_t turn = photo_turn(format, orientation, stored.width, stored.height);
    // Rows turned at 16 bits (a RAW file's grey 16-bit preview into a 16-bit
    // slot, the one such road) are spread as they are read.
    const bool spreadLanded = grey == PhotoGrey::AsRgb && turn != 1 && stored.samples == 1 &&
                              !(t.bits == 16 && stored.bits == 16);
    if (grey == PhotoGrey::AsRgb && !spreadLanded)
        source.spreadGrey();
    const RowLayout& l = source.layout();
    const int32_t landed = spreadLanded ? 3 : l.samples; // samples a pixel in the target
    const bool quarter = turn >= 5;
    const int32_t shownW = quarter ? l.height : l.width, shownH = quarter ? l.width : l.height;
    if (const int fits = target_takes(t, shownW, shownH, landed); fits < 0)
        return fits;
    // Upright rows land in a slot without a photo in between; any other rows
    // are held as they decode, the image's own when upright, else gathered
    // to be turned, at 16 bits only when both sides are.
    const int32_t depth = turn == 1 ? t.bits : (t.bits == 16 && l.bits == 16 ? 16 : 8);
    const size_t outRow = static_cast<size_t>(l.width) * l.samples * (depth / 8);
    const bool intoSlot = t.slot && turn == 1;
    if (t.image && t.room && t.room->reserved.held()) {
        // What the image takes: the rows held, and when they are turned,
        // the turned image beside them (and the 8-bit turn widened).
        const auto held = checked_size_product({l.width, l.height, l.samples, depth / 8});
        const auto shown = checked_size_product({shownW, shownH, landed, t.bits / 8});
        if (!held || !shown)
            return -2;
        const uint64_t turned = turn == 1 ? 0 : *shown + (depth == t.bits ? 0 : *held);
        if (!t.room->holds(uint64_t(*held) + turned))
            return kMemoryRoomExceeded;
    }
    GrowingRows held(outRow, l.height);
    const bool direct = l.packedAs(depth);
    Scratch<uint8_t> rowBuffer;
    if (!direct) {
        rowBuffer = scratch_alloc<uint8_t>(l.rowBytes());
        if (!rowBuffer)
            return -4;
    }
    for (int32_t y = 0; y < l.height; ++y) {
        uint8_t* dst = intoSlot ? t.slot->pixels + y * outRow : held.next();
        if (!dst)
            return -4;
        const uint8_t* p = source.next(direct ? dst : rowBuffer.get());
        if (!p)
            return -3;
        if (p != dst)
            convert_row(l, p, depth, dst);
    }
    if (t.image) {
        t.image->iccProfile = source.iccProfile();
        t.image->greyAsStored = landed == 1;
    }
    if (intoSlot)
        return 1;
    if (turn == 1) {
        t.image->pixels = held.take();
        t.image->width = l.width;
        t.image->height = l.height;
        t.image->samples = l.samples;
        t.image->bits = t.bits;
        return 1;
    }
    int code = 1;
    uint8_t* out = reserve(t, shownW, shownH, landed, &code);
    if (!out)
        return code;
    const size_t samplesPerPhoto = static_cast<size_t>(l.width) * l.height * l.samples;
    if (depth == t.bits) {
        // Grey (8 bits) is turned into the start of the target and spread in
        // place from the last pixel back, each pixel's three samples lying
        // at or after its one.
        const int r = orient(turn, l.width, l.height, l.samples, depth, held.data(), out);
        if (r < 0 || !spreadLanded)
            return r;
        for (size_t i = samplesPerPhoto; i-- > 0;) {
            const uint8_t v = out[i];
            out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = v;
        }
        return 1;
    }
    // 8-bit photo into a 16-bit target: turned at 8 bits, then widened.
    Scratch<uint8_t> turned = scratch_alloc<uint8_t>(samplesPerPhoto);
    if (!turned)
        return -4;
    const int r = orient(turn, l.width, l.height, l.samples, 8, held.data(), turned.get());
    if (r < 0)
        return r;
    held.release();
    const size_t copies = spreadLanded ? 3 : 1;
    for (size_t i = 0; i < samplesPerPhoto; ++i) {
        const uint16_t v = static_cast<uint16_t>(turned[i] * 257);
        for (size_t c = 0; c < copies; ++c)
            std::memcpy(out + 2 * (i * copies + c), &v, 2);
    }
    return 1;
}

// The rows the RAW reader developed, read where they lie in the block it
// shares with this process: packed RGB of 16 bits (or their high bytes, 8),
// top row first.
class RawRowsSource : public RowSource {
public:
    RawRowsSource(RawRows rows, int32_t width, int32_t height, int32_t bits) : rows_(std::move(rows))
    {
        layout_.width = width;
        layout_.height = height;
        layout_.bits = bits;
        layout_.pixelStride = 3;
        layout_.samples = 3;
    }
    const uint8_t* next(uint8_t*) override
    {
        if (row_ >= layout_.height)
            return nullptr;
        return rows_.data() + static_cast<size_t>(row_++) * layout_.rowBytes();
    }

private:
    RawRows rows_;
    int32_t row_ = 0;
};

// A development by the RAW reader: packed RGB rows of *width x *height, of
// `bits` (16, or 8: the high byte of each sample). halfSize develops at
// LibRaw's half size (one pixel of each 2 x 2 block of sensor sites, no
// demosaicing) in place of the settings' conversion type. *code: 1, or the
// failure.
RawRows develop_rows(const std::string& path, const RawInfo& described, const RawDevelopment& s, bool halfSize,
                     int32_t bits, int32_t* width, int32_t* height, int* code)
{
    RawInfo info = described;
    const int32_t w = info.words[RawInfo::kWidth], h = info.words[RawInfo::kHeight];
    *code = -1;
    if (w <= 0 || h <= 0)
        return RawRows();
    const int32_t type = halfSize ? 22 : s.conversionType >= 0 && s.conversionType <= 2 ? s.conversionType : 0;
    const RawConversionOptions options{type, s.outputColorSpace, s.temperature, s.highlightRecovery ? 1 : 0};
    RawRows rows;
    const int developed = read_raw_development(path, options, &info, 0, &rows, bits);
    if (developed <= 0) {
        *code = developed < 0 ? developed : -3;
        if (developed == -4)
            std::fprintf(stderr, "develop_photo - could not allocate the development buffer\n");
        return RawRows();
    }
    // Held to their description where they arrived (read_raw_development):
    // their shape is theirs. Only a small image (conversion type 2) comes in
    // other samples than asked for.
    *code = -3;
    if (rows.sampleBytes() * 8 != bits)
        return RawRows();
    *width = rows.width();
    *height = rows.height();
    *code = 1;
    return rows;
}

// A RAW photo's embedded preview, as rows: a JPEG's decoded, a bitmap's as
// LibRaw gave it. Null (*code set) when there is none that can be read.
// With `room`, the room for the preview and an image of it is reserved
// and held there (read_raw_preview).
std::unique_ptr<RowSource> raw_preview_rows(const std::string& path, int* code, ImageRoom* room)
{
    RawPreviewImage preview;
    const int read = read_raw_preview(path, &preview, room ? &room->reserved : nullptr);
    // The reader's own endings are said as they are.
    *code = is_raw_reader_code(read) ? read : -3;
    if (read != 1)
        return nullptr;
    if (room)
        room->spent = preview.data.size();
    std::unique_ptr<RowSource> rows;
    int previewCode = -2;
    if (preview.jpeg) {
        rows = open_jpeg_memory_rows(std::move(preview.data), &previewCode);
    } else if ((preview.bits == 8 || preview.bits == 16) && (preview.colors == 1 || preview.colors == 3)) {
        // LibRaw gives a bitmap preview the size its directory declares
        // but only the bytes the file holds: a DNG whose 4 KB preview
        // strip declared 20000 x 20000 pixels had 1.2 GB zero-filled for
        // them, 7 s, before the preview was found short. Nothing is
        // reserved for pixels whose bytes did not arrive, and the bytes
        // that did are the pixels, not copied: a copy held a preview of
        // 2.4 GB twice.
        if (auto rep = bitmap_rep_adopt(preview.width, preview.height, preview.bits, preview.colors,
                                        std::move(preview.data)))
            rows = bitmap_rows(std::move(rep), false, &previewCode);
    }
    return rows;
}

// A RAW photo's pixels: its largest embedded preview when the description
// found it large enough (a description made without reading the file, with
// no size, looks at the preview now), else the developed file. When
// *halfSize is true on entry (a thumbnail) the file is developed at half
// size, a fraction of the full development's time and a quarter of its
// memory (bench/step1_bench); *halfSize says on return whether that
// happened. A development comes in `bits` (8 for a destination of 8 bits).
// `room`, when given, holds the room for a preview and the image made of it
// (raw_preview_rows); none is held for a development.
std::unique_ptr<RowSource> open_raw_rows(const std::string& path, const PhotoDescription& d, bool* halfSize,
                                         int32_t bits, int* code, ImageRoom* room)
{
    const bool mayHalve = *halfSize;
    *halfSize = false;
    RawInfo info = d.raw;
    const bool described = info.words[RawInfo::kWidth] > 0 && info.words[RawInfo::kHeight] > 0;
    if (d.rawFromPreview || !described) {
        auto rows = raw_preview_rows(path, code, room);
        // A reader that failed, ran out of time or memory, or could not be
        // started on the preview would do so again on the development (a
        // stalled file was waited for twice).
        if (is_raw_reader_code(*code))
            return nullptr;
        if (rows && raw_preview_is_large_enough(rows->layout().width, rows->layout().height, d))
            return rows;
        if (room)
            *room = ImageRoom();
    }
    *code = -3;
    if (!described) {
        RawColorInfo color{};
        color.words[0] = 1;
        const int r = read_raw_description(path, &color, &info, nullptr);
        if (r < 0) {
            *code = is_raw_reader_code(r) ? r : -3;
            return nullptr;
        }
    }
    RawDevelopment settings;
    settings.conversionType = 0;
    settings.outputColorSpace = 0;
    int32_t w = 0, h = 0;
    RawRows rows = develop_rows(path, info, settings, mayHalve, bits, &w, &h, code);
    if (rows.empty())
        return nullptr;
    *halfSize = mayHalve;
    *code = 1;
    return std::make_unique<RawRowsSource>(std::move(rows), w, h, bits);
}

// The photo's rows; a RAW development in `bits`, those of the destination.
// `room` as open_raw_rows has it.
std::unique_ptr<RowSource> open_rows(const std::string& path, const PhotoDescription& d, int32_t bits, int* code,
                                     ImageRoom* room = nullptr)
{
    *code = -1;
    switch (d.format) {
    case PhotoFormat::Tiff: return open_tiff_rows(path, code);
    case PhotoFormat::Jpeg: return open_jpeg_file_rows(path, code);
    case PhotoFormat::Psd: return open_psd_rows(path, code);
    case PhotoFormat::Raw: {
        bool halfSize = false;
        return open_raw_rows(path, d, &halfSize, bits, code, room);
    }
    default: return nullptr;
    }
}

// The file's own JPEG thumbnail, when its place lies inside the file, it is
// of a thumbnail's size and its bytes are a whole JPEG of RGB or grey.
bool read_embedded_thumbnail(const std::string& path, const PhotoDescription& d, int32_t orientation,
                             PhotoGrey grey, PhotoImage* out)
{
    const int32_t off = d.thumbnail.offset, len = d.thumbnail.length;
    if (off <= 0 || len <= 32 || len > kMaxPhotoMetadataBlock || int64_t{off} + len > d.fileSize)
        return false;
    fileio::FilePtr f(std::fopen(path.c_str(), "rb"));
    std::vector<uint8_t> jpeg;
    try {
        jpeg.resize(static_cast<size_t>(len));
    } catch (const std::exception&) {
        return false;
    }
    if (!f || !fileio::seek_to(f.get(), off) || std::fread(jpeg.data(), 1, jpeg.size(), f.get()) != jpeg.size())
        return false;
    if (jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[len - 2] != 0xFF || jpeg[len - 1] != 0xD9)
        return false;
    int32_t w = 0, h = 0, spp = 0;
    if (zqread_jpg_thumbnail(jpeg.data(), jpeg.size(), 1, &w, &h, &spp, nullptr, nullptr, 0) <= 0 || w <= 1 ||
        h <= 1 || (spp != 1 && spp != 3))
        return false;
    const auto size = checked_size_product({w, h, spp});
    if (!size)
        return false;
    PhotoImage image;
    try {
        image.pixels.resize(*size);
    } catch (const std::exception&) {
        return false;
    }
    // The full decode trims black bands: its row count, when smaller, is the
    // height.
    if (zqread_jpg_thumbnail(jpeg.data(), jpeg.size(), 2, &w, &h, &spp, nullptr, image.pixels.data(),
                             image.pixels.size()) <= 0 ||
        h <= 1)
        return false;
    image.pixels.resize(static_cast<size_t>(w) * h * spp);
    image.width = w;
    image.height = h;
    image.samples = spp;
    image.bits = 8;
    image.embedded = true;
    image.pendingTurn = photo_turn(d.format, orientation, w, h);
    image.greyAsStored = spp == 1 && grey == PhotoGrey::AsStored;
    if (spp == 1 && grey == PhotoGrey::AsRgb) {
        try {
            image.pixels = photo_grey_as_rgb(image.pixels);
        } catch (const std::bad_alloc&) {
            return false;
        }
        image.samples = 3;
    }
    // A developed RAW photo is labelled sRGB, while the thumbnail its camera
    // made is in the space its Exif names: one in Adobe RGB (1998) is shown
    // in the label's space, as the photo will be.
    if (d.format == PhotoFormat::Raw && !d.rawFromPreview && d.rawCameraSpace != 0 && spp == 3 &&
        !d.iccProfile.empty()) {
        std::vector<uint8_t> camera;
        if (application_profile(d.rawCameraSpace, &camera) > 0)
            convert_rgb8(camera.data(), camera.size(), d.iccProfile.data(), d.iccProfile.size(),
                         image.pixels.data(), static_cast<size_t>(w) * h);
    }
    *out = std::move(image);
    return true;
}

} // namespace

int photo_declared_size_holds(const std::string& path, const PhotoDescription& d)
{
    switch (d.format) {
    case PhotoFormat::Tiff: return tiff_declared_size_holds(path);
    case PhotoFormat::Psd: {
        ImageDims info{};
        if (read_psd_info(path.c_str(), &info) < 1)
            return -1;
        return psd_planes_fit_file(path.c_str(), &info);
    }
    default: return 1;
    }
}

std::vector<uint8_t> photo_grey_as_rgb(const std::vector<uint8_t>& grey)
{
    std::vector<uint8_t> rgb(grey.size() * 3);
    uint8_t* p = rgb.data();
    for (const uint8_t v : grey) {
        p[0] = p[1] = p[2] = v;
        p += 3;
    }
    return rgb;
}

int decode_photo(const std::string& path, const PhotoDescription& d, PhotoPurpose purpose, int32_t orientation,
                 PhotoImage* out, PhotoGrey grey)
{
    if (!out)
        return -1;
    if (purpose == PhotoPurpose::Thumbnail) {
        PhotoImage embedded;
        if (read_embedded_thumbnail(path, d, orientation, grey, &embedded)) {
            // A JPEG listed from its thumbnail is decoded only at Next; one
            // cut short is found now from its bytes, before it joins a set.
            if (d.format == PhotoFormat::Jpeg && !jpeg_file_reaches_end(path.c_str()))
                return -3;
            *out = std::move(embedded);
            return 1;
        }
    }
    int code = -1;
    // A thumbnail needs a few hundred pixels: a JPEG without a usable
    // embedded one is decoded reduced (a 24-megapixel photo at 1/8), a RAW
    // file without a large enough preview is developed at half size.
    // Either stands for the photo's full shown size, which the list's
    // thumbnail shape is taken from as it was from a full decode.
    const bool thumbnail = purpose == PhotoPurpose::Thumbnail;
    bool reduced = thumbnail && d.format == PhotoFormat::Jpeg;
    ImageRoom room; // given back after the rows it holds room for are let go
    std::unique_ptr<RowSource> source;
    if (reduced) {
        source = open_jpeg_file_rows(path, &code, kThumbnailDecodeSide);
    } else if (thumbnail && d.format == PhotoFormat::Raw) {
        reduced = true;
        source = open_raw_rows(path, d, &reduced, 8, &code, &room);
    } else {
        source = open_rows(path, d, 8, &code, &room);
    }
    if (!source)
        return code;
    PhotoImage image;
    Target target{nullptr, &image, 8, &room};
    code = deliver(*source, d.format, orientation, target, grey);
    if (code < 0)
        return code;
    const PhotoSize shown = photo_shown_size(d, orientation);
    if (reduced && (image.width != shown.width || image.height != shown.height)) {
        image.fullWidth = shown.width;
        image.fullHeight = shown.height;
    }
    *out = std::move(image);
    return 1;
}

std::optional<size_t> photo_stack_bytes(int32_t count, int32_t width, int32_t height, int32_t samples, int32_t bits)
{
    if (count <= 0 || width <= 0 || height <= 0 || samples <= 0 || (bits != 8 && bits != 16))
        return std::nullopt;
    return checked_size_product({count, width, height, samples, bits / 8});
}

PhotoSlot photo_stack_slot(uint8_t* stack, int32_t index, int32_t width, int32_t height, int32_t samples,
                           int32_t bits)
{
    const auto offset = photo_stack_bytes(index, width, height, samples, bits);
    return {stack + (index > 0 && offset ? *offset : 0), width, height, samples, bits};
}

int decode_photo_into(const std::string& path, const PhotoDescription& d, PhotoPurpose purpose,
                      int32_t orientation, const PhotoSlot& slot)
{
    if (purpose == PhotoPurpose::Thumbnail || !slot.pixels || (slot.bits != 8 && slot.bits != 16) ||
        slot.samples != 3 || !photo_stack_bytes(1, slot.width, slot.height, slot.samples, slot.bits))
        return -1;
    int code = -1;
    auto source = open_rows(path, d, slot.bits, &code);
    if (!source)
        return code;
    Target target{&slot, nullptr, slot.bits};
    return deliver(*source, d.format, orientation, target);
}

std::vector<uint8_t> photo_stack_buffer(int32_t count, int32_t width, int32_t height, int32_t samples,
                                        int32_t bits)
{
    const auto bytes = photo_stack_bytes(count, width, height, samples, bits);
    // On one thread, though the stack is the largest block of a Process: made
    // present on every processor at once as Process starts, its 216 MB (three
    // 24 MP photos) held the display server for 120-150 ms while the progress
    // window appeared (the window's first paint waited on it; measured), and
    // the decode stage gained nothing from it.
    // Huge pages, though their first touch can wait while the system gathers
    // free 2 MB blocks (216 MB right after another program let 4 GB go:
    // 0.33-1.3 s, against 50-110 ms on plain pages made present in one
    // madvise call; quiet: 36-50 ms against 127-168 ms; measured alternately
    // on 4 cores of the loaded machine, defrag policy "madvise"): in whole
    // jobs the plain-page stack made the decode stage 0.35-1.3 s slower (the
    // decode and the merge then work on 4 kB pages), more than the stalls
    // it avoids cost on average.
    return bytes ? huge_zeroed_bytes(*bytes) : std::vector<uint8_t>();
}

int decode_photo_stack(const std::vector<std::string>& paths, const std::vector<PhotoDescription>& descriptions,
                       PhotoPurpose purpose, int32_t orientation, int32_t threads, uint8_t* stack, int32_t width,
                       int32_t height, int32_t samples, int32_t bits)
{
    if (paths.empty() || paths.size() != descriptions.size() || paths.size() > static_cast<size_t>(INT32_MAX))
        return -1;
    const auto count = static_cast<int32_t>(paths.size());
    std::vector<int> codes(paths.size(), -1);
    // One photo a thread: a decode is long (0.1-0.3 s at 24 MP) and its rows
    // go straight into their own slot.
    const int32_t n = std::min(threads > 0 ? std::min(threads, kMaxEngineThreads) : engine_processor_count(), count);
    parallel_for_bands(n, count, [&](int32_t first, int32_t end) {
        for (int32_t k = first; k < end; ++k) {
            const auto i = static_cast<size_t>(k);
            try {
                codes[i] = decode_photo_into(paths[i], descriptions[i], purpose, orientation,
                                             photo_stack_slot(stack, k, width, height, samples, bits));
            } catch (const std::bad_alloc&) {
                codes[i] = -4; // no exception leaves a worker
            }
        }
    });
    for (int code : codes)
        if (code != 1)
            return code;
    return 1;
}

int develop_photo(const std::string& path, const RawInfo& info, const RawDevelopment& settings, PhotoImage* out)
{
    if (!out)
        return -1;
    int code = -1;
    int32_t w = 0, h = 0;
    RawRows rows = develop_rows(path, info, settings, false, 16, &w, &h, &code);
    if (rows.empty())
        return code;
    PhotoImage image;
    const size_t bytes = rows.size(); // w x h x 6, as develop_rows holds it
    const int32_t flip = info.words[RawInfo::kFlip];
    try {
        image.pixels.assign(rows.data(), rows.data() + bytes);
        if (settings.turnByFlip && flip == 3) {
            turn_half_16(w, h, 3, image.pixels.data(), image.pixels.data());
        } else if (settings.turnByFlip && (flip == 4 || flip == 5 || flip == 6)) {
            std::vector<uint8_t> turned(bytes);
            const int32_t angle = flip == 6 ? 90 : flip == 4 ? -90 : 270;
            if (rotate_image_90(angle, w, h, 3, 16, image.pixels.data(), turned.data()) > 0) {
                image.pixels.swap(turned);
                std::swap(w, h);
            }
        }
    } catch (const std::bad_alloc&) {
        return -4;
    } catch (const std::exception&) {
        return -3;
    }
    image.width = w;
    image.height = h;
    image.samples = 3;
    image.bits = 16;
    *out = std::move(image);
    return 1;
}

int photo_fit_thumbnail(const PhotoImage& image, int32_t width, int32_t height, std::vector<uint8_t>* out)
{
    if (!out || width < 1 || height < 1 || image.width < 1 || image.height < 1 ||
        (image.samples != 1 && image.samples != 3) ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * image.samples * (image.bits / 8))
        return -1;
    if (image.bits != 8)
        return -2;
    const int32_t turn = image.pendingTurn >= 2 && image.pendingTurn <= 8 ? image.pendingTurn : 1;
    // Resized before the turn, so to height x width when the turn is a
    // quarter.
    const int32_t tw = turn >= 5 ? height : width;
    const int32_t th = turn >= 5 ? width : height;
    const int32_t spp = image.samples;
    std::vector<uint8_t> fitted;
    try {
        if (image.width == tw && image.height == th) {
            fitted = image.pixels;
        } else {
            // The resampler writes at least two columns and two rows (its
            // last ones copy those before them): a thumbnail one pixel thick
            // (a 10 x 1000 photo's is 1 x 120) is resampled two thick and
            // keeps its first line, the one read from the photo.
            const int32_t rw = std::max(tw, 2), rh = std::max(th, 2);
            fitted.resize(static_cast<size_t>(rw) * rh * spp);
            if (resample_area(image.width, image.height, image.width * spp, rw, rh, rw * spp, spp, 8,
                              image.pixels.data(), fitted.data()) <= 0)
                return -1;
            if (rw != tw || rh != th) {
                for (int32_t y = 0; y < th; ++y)
                    std::memmove(fitted.data() + static_cast<size_t>(y) * tw * spp,
                                 fitted.data() + static_cast<size_t>(y) * rw * spp, static_cast<size_t>(tw) * spp);
                fitted.resize(static_cast<size_t>(tw) * th * spp);
            }
        }
        if (turn != 1) {
            std::vector<uint8_t> turned(fitted.size());
            if (copy_exif_oriented_8bit(turn, tw, th, spp, fitted.data(), turned.data()) <= 0)
                return -1;
            fitted.swap(turned);
        }
    } catch (const std::bad_alloc&) {
        return -4;
    }
    *out = std::move(fitted);
    return 1;
}

} // namespace tv
