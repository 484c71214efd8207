#include "imageio/formats/jpeg_markers.h"

#include "imageio/formats/file_util.h"

#include <algorithm>
#include <array>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace tv {

namespace {

// Reads a JPEG forwards, a file in large blocks or a block in memory, so the
// walk over a photo's entropy-coded data looks for 0xFF with memchr rather
// than byte by byte.
class ForwardReader {
public:
    explicit ForwardReader(FILE* f) : f_(f), block_(kBlock), base_(block_.data()) {}
    ForwardReader(const uint8_t* data, size_t size) : base_(data), end_(size) {}

    int get()
    {
        if (pos_ == end_ && !fill())
            return -1;
        return base_[pos_++];
    }

    bool skip(int64_t n)
    {
        const auto inBlock = static_cast<int64_t>(end_ - pos_);
        if (n <= inBlock) {
            pos_ += static_cast<size_t>(n);
            return true;
        }
        if (!f_) {
            pos_ = end_; // the read after it finds the end
            return true;
        }
        start_ += pos_ + static_cast<uint64_t>(n);
        pos_ = end_ = 0;
        // A seek past the end succeeds; the read after it finds the end.
        return fseeko(f_, static_cast<off_t>(n - inBlock), SEEK_CUR) == 0;
    }

    // Moves past the next 0xFF; false at the end of the bytes.
    bool pastNextFF()
    {
        for (;;) {
            if (pos_ == end_ && !fill())
                return false;
            const void* ff = std::memchr(base_ + pos_, 0xFF, end_ - pos_);
            if (ff) {
                pos_ = static_cast<size_t>(static_cast<const uint8_t*>(ff) - base_) + 1;
                return true;
            }
            pos_ = end_;
        }
    }

    // Bytes read or stepped over since the start.
    uint64_t offset() const { return start_ + pos_; }

private:
    static constexpr size_t kBlock = 1 << 18;

    bool fill()
    {
        if (!f_)
            return false;
        start_ += end_;
        end_ = std::fread(block_.data(), 1, block_.size(), f_);
        pos_ = 0;
        return end_ > 0;
    }

    FILE* f_ = nullptr;
    std::vector<uint8_t> block_;
    const uint8_t* base_;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t start_ = 0; // offset of base_[0]
};

// The code of the next marker: stray bytes before it are passed over, as the
// decoder passes them (with a warning it does not count as damage outside
// the image data), and so are fill bytes 0xFF. -1 at the end of the bytes.
int next_marker(ForwardReader& r)
{
    if (!r.pastNextFF())
        return -1;
    int c = r.get();
    while (c == 0xFF)
        c = r.get();
    return c;
}

struct FrameComponent {
    int id = 0;
    int h = 1;
    int v = 1;
    uint64_t blocks = 0;
    bool scanned = false; // its DC scan has been seen
};

struct Frame {
    int marker = 0; // 0xC0 + n; 0 before the frame header
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<FrameComponent> components;
    // Its first scan holds every component of a sequential frame: libjpeg
    // decodes that scan alone and refuses a second.
    bool singleScan = false;

    bool huffman() const { return marker == 0xC0 || marker == 0xC1 || marker == 0xC2; }
    bool progressive() const { return marker == 0xC2 || marker == 0xCA; }
    bool decoded() const { return huffman() || marker == 0xC9 || marker == 0xCA; }
};

// The frame header's fields after its length; -3 when they contradict
// themselves or libjpeg would refuse them.
int32_t read_frame(int marker, const uint8_t* b, size_t n, Frame* f)
{
    if (n < 6 || b[5] == 0 || n != 6 + size_t{b[5]} * 3)
        return -3;
    f->marker = marker;
    f->height = uint32_t{b[1]} << 8 | b[2];
    f->width = uint32_t{b[3]} << 8 | b[4];
    if (f->width == 0 || f->height == 0) // a height left to a DNL marker: libjpeg refuses it
        return -3;
    int hmax = 1, vmax = 1;
    for (size_t i = 6; i < n; i += 3) {
        FrameComponent c;
        c.id = b[i];
        c.h = b[i + 1] >> 4;
        c.v = b[i + 1] & 15;
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4)
            return -3;
        hmax = std::max(hmax, c.h);
        vmax = std::max(vmax, c.v);
        f->components.push_back(c);
    }
    const auto blocks = [](uint64_t side, int factor, int largest) {
        return ((side * static_cast<uint64_t>(factor) + largest - 1) / largest + 7) / 8;
    };
    for (FrameComponent& c : f->components)
        c.blocks = blocks(f->width, c.h, hmax) * blocks(f->height, c.v, vmax);
    return 1;
}

// The blocks of the components a scan header (after its length) is the first
// DC scan of, and those components marked as scanned; -1 when the header
// contradicts itself or names a component the frame lacks.
int64_t first_dc_blocks(const uint8_t* b, size_t n, Frame* f)
{
    const size_t count = n > 0 ? b[0] : 0;
    if (f->marker == 0 || count == 0 || n != 4 + 2 * count)
        return -1;
    const int ss = b[1 + 2 * count], ah = b[3 + 2 * count] >> 4;
    const bool dc = !f->progressive() || (ss == 0 && ah == 0);
    // Each identifier names the first component of the frame with it that
    // the scan has not named yet, as libjpeg takes it, so frames whose
    // components share one identifier still decode.
    std::array<bool, 255> inScan{};
    int64_t blocks = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t k = 0;
        while (k < f->components.size() && (f->components[k].id != b[1 + 2 * i] || inScan[k]))
            ++k;
        if (k == f->components.size())
            return -1;
        inScan[k] = true;
        FrameComponent& c = f->components[k];
        if (dc && !c.scanned) {
            c.scanned = true;
            blocks += static_cast<int64_t>(c.blocks);
        }
    }
    return blocks;
}

// What a walk found.
struct Walk {
    bool reachedEnd = false;
    int32_t fits = 0; // the declared size's answer; 0 while unknown
    int scans = 0;    // scan headers met
    Frame frame;

    bool tooManyScans() const { return scans > kMaxJpegScans; }
    // jpeg_declared_size_fits's answer: a walk stopped by the scans may not
    // have judged the size yet.
    int32_t answer() const { return fits < 0 ? fits : fits == 0 || tooManyScans() ? -3 : fits; }
};

// Slack of the Huffman bound, in blocks: one byte.
constexpr uint64_t kSlackBlocks = 8;

// Walks the JPEG from its start. untilSize: stop once the answer is known
// (the declared size refused, too many scans, or the size held by a single
// scan); else go on to the end-of-image marker. `fileBytes` is what the
// arithmetic bound is held to.
Walk walk_jpeg(ForwardReader& r, uint64_t fileBytes, bool untilSize)
{
    Walk w;
    Frame& f = w.frame;
    const auto settled = [&] {
        return untilSize && (w.fits < 0 || w.tooManyScans() || (w.fits > 0 && f.singleScan));
    };
    // Notes the first answer on the declared size; true when the walk ends
    // with it.
    const auto judge = [&](int32_t code) {
        if (w.fits == 0)
            w.fits = code;
        return settled();
    };
    if (r.get() != 0xFF || r.get() != 0xD8) {
        judge(-3);
        return w;
    }
    std::array<uint8_t, 6 + 3 * 255> header{}; // the longest frame header
    int marker = next_marker(r);
    while (marker >= 0) {
        if (marker == 0xD9) {
            w.reachedEnd = true;
            break;
        }
        // Markers without a segment (TEM, the restarts, a stray SOI) and a
        // stuffed zero outside a scan.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8) || marker == 0x00) {
            marker = next_marker(r);
            continue;
        }
        const int hi = r.get(), lo = r.get();
        const int length = hi << 8 | lo; // counts its own two bytes
        if (hi < 0 || lo < 0 || length < 2)
            break;
        const auto n = static_cast<size_t>(length - 2);
        // Only the first frame header counts: libjpeg refuses a second.
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                                 marker != 0xCC && f.marker == 0;
        const bool read = frameHeader || marker == 0xDA;
        if (!read || n > header.size()) {
            if ((read && judge(-3)) || !r.skip(length - 2))
                break;
            marker = next_marker(r);
            continue;
        }
        size_t got = 0;
        for (int c; got < n && (c = r.get()) >= 0; ++got)
            header[got] = static_cast<uint8_t>(c);
        if (got < n)
            break;
        if (frameHeader) {
            const bool stop = (read_frame(marker, header.data(), n, &f) < 0 && judge(-3)) ||
                              (!f.decoded() && judge(-2)) ||
                              (!f.huffman() &&
                               fileio::bytes_to_hold(uint64_t{f.width} * f.height * f.components.size(),
                                                     fileio::kUnboundedCodecExpansion) > fileBytes &&
                               judge(-2));
            if (stop)
                return w;
            marker = next_marker(r);
            continue;
        }
        const int64_t blocks = first_dc_blocks(header.data(), n, &f);
        if (blocks < 0 && judge(-3))
            return w;
        if (++w.scans == 1)
            f.singleScan = !f.progressive() && header[0] == f.components.size();
        if (settled())
            return w;
        // Bytes of data the scan needs: blocks <= 8 x bytes + slack.
        const uint64_t needed = f.huffman() && blocks > static_cast<int64_t>(kSlackBlocks)
                                    ? fileio::bytes_to_hold(static_cast<uint64_t>(blocks) - kSlackBlocks, 8)
                                    : 0;
        bool scanned = blocks >= 0; // every component has had its DC scan
        for (const FrameComponent& c : f.components)
            scanned = scanned && c.scanned;
        // The data ends at the first marker that is neither a stuffed zero
        // nor a restart.
        const uint64_t start = r.offset();
        uint64_t held = 0;
        for (;;) {
            if (held >= needed && scanned && judge(1))
                return w;
            marker = next_marker(r);
            held = r.offset() - start;
            if (marker != 0x00 && (marker < 0xD0 || marker > 0xD7))
                break;
        }
        // The marker that ends the data is not of it; at the end of the
        // bytes, all of them are.
        if (marker >= 0)
            held -= 2;
        if (held < needed && judge(-3))
            return w;
        if (scanned)
            judge(1);
    }
    // The photo or its bytes ended before every component had a DC scan.
    judge(-3);
    return w;
}

// A file opened for the walk, and its size.
struct OpenedFile {
    fileio::FilePtr file;
    uint64_t size = 0;
};

bool open_jpeg_file(const char* path, OpenedFile* out)
{
    out->file.reset(std::fopen(path, "rb"));
    const int64_t size = out->file ? fileio::file_size(out->file.get()) : -1;
    out->size = static_cast<uint64_t>(size);
    return size >= 0;
}

// The frame the library read is the one the walk found.
bool same_frame(const Frame& f, const jpeg_decompress_struct& h)
{
    if (f.width != h.image_width || f.height != h.image_height ||
        f.components.size() != static_cast<size_t>(h.num_components) || f.progressive() != (h.progressive_mode != 0) ||
        f.huffman() == (h.arith_code != 0))
        return false;
    for (size_t i = 0; i < f.components.size(); ++i) {
        const jpeg_component_info& c = h.comp_info[i];
        if (f.components[i].id != c.component_id || f.components[i].h != c.h_samp_factor ||
            f.components[i].v != c.v_samp_factor)
            return false;
    }
    return true;
}

} // namespace

int32_t jpeg_declared_size_fits(const JpegBytes& bytes, const jpeg_decompress_struct* header)
{
    Walk w;
    if (bytes.path) {
        OpenedFile f;
        if (!open_jpeg_file(bytes.path, &f))
            return -1;
        ForwardReader r(f.file.get());
        w = walk_jpeg(r, f.size, true);
    } else {
        if (!bytes.data)
            return -1;
        ForwardReader r(bytes.data, bytes.size);
        w = walk_jpeg(r, bytes.size, true);
    }
    if (w.fits > 0 && header && !same_frame(w.frame, *header))
        return -3;
    return w.answer();
}

bool jpeg_file_reaches_end(const char* path)
{
    OpenedFile f;
    if (!open_jpeg_file(path, &f))
        return false;
    // Most photos end with their end marker: two bytes answer for them.
    // Only a file that does not (cut short, or followed by a trailer) is
    // walked.
    uint8_t tail[2] = {};
    if (fseeko(f.file.get(), -2, SEEK_END) == 0 && std::fread(tail, 1, 2, f.file.get()) == 2 && tail[0] == 0xFF &&
        tail[1] == 0xD9)
        return true;
    if (fseeko(f.file.get(), 0, SEEK_SET) != 0)
        return false;
    ForwardReader r(f.file.get());
    return walk_jpeg(r, f.size, false).reachedEnd;
}

} // namespace tv
