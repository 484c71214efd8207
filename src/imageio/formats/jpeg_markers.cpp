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
    // The file from where it stands, `limit` bytes at most (a TIFF's strip
    // or tile): blocks no larger than the window, so a strip of a few
    // kilobytes is not read with its neighbours.
    explicit ForwardReader(FILE* f, uint64_t limit = UINT64_MAX)
        : f_(f), block_(static_cast<size_t>(std::min<uint64_t>(kBlock, limit))), base_(block_.data()), left_(limit)
    {
    }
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
        const auto beyond = static_cast<uint64_t>(n - inBlock);
        if (beyond >= left_) {
            left_ = 0; // past the window: the read after it finds the end
            return true;
        }
        left_ -= beyond;
        // A seek past the end succeeds; the read after it finds the end.
        return fseeko(f_, static_cast<off_t>(beyond), SEEK_CUR) == 0;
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
        end_ = std::fread(block_.data(), 1, static_cast<size_t>(std::min<uint64_t>(block_.size(), left_)), f_);
        left_ -= end_;
        pos_ = 0;
        return end_ > 0;
    }

    FILE* f_ = nullptr;
    std::vector<uint8_t> block_;
    const uint8_t* base_;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t start_ = 0; // offset of base_[0]
    uint64_t left_ = 0;  // bytes of the file's window not read yet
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
    // Progressive frames: the point transform of each coefficient's last
    // scan, -1 before its first (libjpeg's coef_bits).
    std::array<int8_t, 64> coefBits;
    FrameComponent() { coefBits.fill(-1); }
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

// What a scan header says, after its length.
struct Scan {
    std::vector<size_t> components; // indices into the frame's components, in the scan's order
    int ss = 0;                     // spectral selection start and end
    int se = 0;
    int ah = 0; // successive approximation: the bit of the last scan, of this one
    int al = 0;
};

// False when the header contradicts itself or names a component the frame
// lacks.
bool read_scan(const uint8_t* b, size_t n, const Frame& f, Scan* s)
{
    const size_t count = n > 0 ? b[0] : 0;
    if (f.marker == 0 || count == 0 || n != 4 + 2 * count)
        return false;
    s->ss = b[1 + 2 * count];
    s->se = b[2 + 2 * count];
    s->ah = b[3 + 2 * count] >> 4;
    s->al = b[3 + 2 * count] & 15;
    // Each identifier names the first component of the frame with it that
    // the scan has not named yet, as libjpeg takes it, so frames whose
    // components share one identifier still decode.
    std::array<bool, 255> inScan{};
    for (size_t i = 0; i < count; ++i) {
        size_t k = 0;
        while (k < f.components.size() && (f.components[k].id != b[1 + 2 * i] || inScan[k]))
            ++k;
        if (k == f.components.size())
            return false;
        inScan[k] = true;
        s->components.push_back(k);
    }
    return true;
}

// The blocks of the components the scan is the first DC scan of, and those
// components marked as scanned.
uint64_t first_dc_blocks(const Scan& s, Frame* f)
{
    const bool dc = !f->progressive() || (s.ss == 0 && s.ah == 0);
    uint64_t blocks = 0;
    for (const size_t k : s.components) {
        FrameComponent& c = f->components[k];
        if (dc && !c.scanned) {
            c.scanned = true;
            blocks += c.blocks;
        }
    }
    return blocks;
}

// False when a progressive frame's scan breaks the progression, by
// libjpeg's own rules (jdphuff.c and jdarith.c alike): its parameters out
// of range, which the library refuses at once, or out of sequence (an AC
// scan before the component's DC scan; a refinement of a coefficient that
// does not follow its last scan's bit, as any repeated scan is), which the
// library only warns of and decodes past, one more pass over every block a
// scan. Either is damage (jpeg_count_damage). Notes the scan's bits.
bool progression_holds(const Scan& s, Frame* f)
{
    if (!f->progressive())
        return true;
    const bool dcBand = s.ss == 0;
    if ((dcBand && s.se != 0) || (!dcBand && (s.se < s.ss || s.se > 63 || s.components.size() != 1)) ||
        (s.ah != 0 && s.al != s.ah - 1) || s.al > 13)
        return false;
    bool holds = true;
    for (const size_t k : s.components) {
        std::array<int8_t, 64>& bits = f->components[k].coefBits;
        if (!dcBand && bits[0] < 0)
            holds = false;
        for (int i = s.ss; i <= s.se; ++i) {
            if (s.ah != std::max<int>(bits[static_cast<size_t>(i)], 0))
                holds = false;
            bits[static_cast<size_t>(i)] = static_cast<int8_t>(s.al);
        }
    }
    return holds;
}

// What a walk found.
struct Walk {
    bool reachedEnd = false;
    int32_t fits = 0;    // the declared size's answer; 0 while unknown
    int scans = 0;       // scan headers met
    bool broken = false; // a scan within the limit broke the progression
    Frame frame;

    bool tooManyScans() const { return scans > kMaxJpegScans; }
    // jpeg_declared_size_fits's answer: a walk stopped by the scans may not
    // have judged the size yet.
    int32_t answer() const
    {
        if (fits < 0 || broken)
            return fits < 0 ? fits : -3;
        if (tooManyScans())
            return kJpegTooManyScans;
        return fits == 0 ? -3 : fits;
    }
};

// Slack of the Huffman bound, in blocks: one byte.
constexpr uint64_t kSlackBlocks = 8;

// Walks the JPEG from its start. untilSize: stop once the answer is known
// (the declared size refused, too many scans, or the size held by a single
// scan); else go on to the end-of-image marker. `fileBytes` is what the
// arithmetic bound is held to.
Walk walk_jpeg(ForwardReader& r, uint64_t fileBytes, bool untilSize, bool scansOnly = false)
{
    Walk w;
    Frame& f = w.frame;
    const auto settled = [&] {
        return untilSize && (w.fits < 0 || w.broken || w.tooManyScans() || (w.fits > 0 && f.singleScan));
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
        Scan scan;
        const bool readable = read_scan(header.data(), n, f, &scan);
        if (!readable && judge(-3))
            return w;
        const uint64_t blocks = readable ? first_dc_blocks(scan, &f) : 0;
        if (++w.scans == 1) {
            f.singleScan = !f.progressive() && header[0] == f.components.size();
            // Its scans are all there is to follow, and it has but one.
            if (scansOnly && f.singleScan && readable && w.fits == 0)
                w.fits = 1;
        }
        // A scan beyond the limit is never decoded: the file is refused for
        // its number of scans, not for that scan.
        if (readable && !w.tooManyScans() && !progression_holds(scan, &f))
            w.broken = true;
        if (settled())
            return w;
        // Bytes of data the scan needs: blocks <= 8 x bytes + slack.
        const uint64_t needed =
            f.huffman() && blocks > kSlackBlocks ? fileio::bytes_to_hold(blocks - kSlackBlocks, 8) : 0;
        bool scanned = readable; // every component has had its DC scan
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

namespace {

Walk walk_bytes(const JpegBytes& bytes, bool* opened)
{
    Walk w;
    *opened = false;
    if (bytes.path) {
        OpenedFile f;
        if (!open_jpeg_file(bytes.path, &f))
            return w;
        ForwardReader r(f.file.get());
        w = walk_jpeg(r, f.size, true);
    } else if (bytes.file) {
        if (fseeko(bytes.file, static_cast<off_t>(bytes.offset), SEEK_SET) != 0)
            return w;
        ForwardReader r(bytes.file, bytes.size);
        w = walk_jpeg(r, bytes.size, true, true);
    } else {
        if (!bytes.data)
            return w;
        ForwardReader r(bytes.data, bytes.size);
        w = walk_jpeg(r, bytes.size, true);
    }
    *opened = true;
    return w;
}

} // namespace

int32_t jpeg_declared_size_fits(const JpegBytes& bytes, const jpeg_decompress_struct* header)
{
    bool opened = false;
    const Walk w = walk_bytes(bytes, &opened);
    if (!opened)
        return -1;
    if (w.fits > 0 && header && !same_frame(w.frame, *header))
        return -3;
    return w.answer();
}

int32_t jpeg_declared_size_fits(const JpegBytes& bytes, const JpegFrameBounds& frame)
{
    bool opened = false;
    const Walk w = walk_bytes(bytes, &opened);
    if (!opened)
        return -1;
    const Frame& f = w.frame;
    const int32_t answer = w.answer();
    if (answer == 1 && (f.components.size() != size_t(frame.components) || f.width < frame.minWidth ||
                        f.height < frame.minHeight || f.width > frame.maxWidth || f.height > frame.maxHeight))
        return -3;
    return answer;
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
