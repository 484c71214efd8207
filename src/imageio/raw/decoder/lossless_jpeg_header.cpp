#include "imageio/raw/decoder/lossless_jpeg_header.h"

#include <vector>

namespace tv {

namespace {

constexpr int kMostSegments = 1024; // LibRaw reads no more before the scan
constexpr int kSofLossless = 0xC3;
constexpr int kDht = 0xC4;
constexpr int kSos = 0xDA;
constexpr int kDri = 0xDD;
// Frames that LibRaw's header reader takes, though its DNG reader decodes
// only the lossless one.
constexpr int kSofBaseline = 0xC0;
constexpr int kSofExtended = 0xC1;

// Huffman tables by the byte that names them (class << 4 | number), as
// LibRaw keeps them: a table counts when it holds at least one code. One
// without codes decodes every sample from no bits at all, so a block of any
// size would come from nothing.
struct Tables {
    bool defined[20] = {};
    bool empty = false; // a table without a code was defined
};

// The tables of one DHT segment, as LibRaw walks it: a naming byte whose
// bits LibRaw takes (0-3, 16-19), 16 code counts, their symbols.
bool read_tables(const std::vector<uint8_t>& d, Tables* t)
{
    size_t at = 0;
    while (at < d.size() && (d[at] & ~0x13) == 0) {
        const int name = d[at++];
        if (at + 16 > d.size())
            return false;
        size_t codes = 0;
        for (int i = 0; i < 16; ++i)
            codes += d[at + size_t(i)];
        at += 16 + codes;
        if (at > d.size())
            return false;
        t->defined[name] = true;
        t->empty = t->empty || codes == 0;
    }
    return true;
}

} // namespace

bool read_lossless_jpeg_header(const ReadAt& read, uint64_t offset, uint64_t length, LosslessJpegFrame* out)
{
    uint64_t at = 0; // within the block
    uint8_t b[4];
    auto take = [&](uint8_t* dst, uint64_t n) {
        if (n > length - at || read(offset + at, dst, size_t(n)) != n)
            return false;
        at += n;
        return true;
    };
    if (length < 2 || !take(b, 2) || b[0] != 0xFF || b[1] != 0xD8)
        return false;
    LosslessJpegFrame f;
    int frame = 0;
    Tables tables;
    std::vector<uint8_t> d;
    for (int segment = 0;; ++segment) {
        if (segment >= kMostSegments || !take(b, 4))
            return false;
        const int tag = b[0] << 8 | b[1];
        const int len = (b[2] << 8 | b[3]) - 2;
        if (tag <= 0xFF00 || len < 0)
            return false;
        const int marker = tag & 0xFF;
        const bool needed = marker == kSofLossless || marker == kSofBaseline || marker == kSofExtended ||
                            marker == kDht || marker == kSos || marker == kDri;
        if (!needed) {
            if (uint64_t(len) > length - at)
                return false;
            at += uint64_t(len);
            continue;
        }
        d.resize(size_t(len));
        if (!take(d.data(), uint64_t(len)))
            return false;
        if (marker == kSofLossless || marker == kSofBaseline || marker == kSofExtended) {
            if (len < 6 || (marker == kSofLossless && len < 8))
                return false;
            // Colour-subsampled frames (Canon's sRAW) count the extra
            // components LibRaw decodes for them.
            const int sraw = marker == kSofLossless ? ((d[7] >> 4) * (d[7] & 15) - 1) & 3 : 0;
            frame = marker;
            f.bits = d[0];
            f.height = d[1] << 8 | d[2];
            f.width = d[3] << 8 | d[4];
            f.components = d[5] + sraw;
        } else if (marker == kDht) {
            if (!read_tables(d, &tables))
                return false;
        } else if (marker == kDri) {
            if (len < 2 || (d[0] << 8 | d[1]) == 0)
                return false;
        } else { // start of scan
            if (len < 1 || size_t(len) < 4 + 2 * size_t(d[0]))
                return false;
            f.bits -= d[3 + 2 * size_t(d[0])] & 15;
            break;
        }
    }
    if (frame != kSofLossless || f.bits < 1 || f.bits > 16 || f.components < 1 || f.components > 6 || f.height < 1 ||
        f.width < 1 || !tables.defined[0] || tables.empty)
        return false;
    f.headerBytes = at;
    *out = f;
    return true;
}

} // namespace tv
