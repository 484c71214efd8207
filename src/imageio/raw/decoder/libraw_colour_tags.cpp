// LibRaw 0.20's TIFF directory parser keeps, on its stack and unfilled, the
// table that turns the colours of a CFAPattern into its colour filter layout
// (one entry for each colour CFAPlaneColor names, or for the first colours
// of the pattern) and the rows of the camera's colour matrix (as many as the
// ColorMatrix tag holds). A pattern that names a colour the table lacks (the
// fuzzing seed ppg-fourth-colour.bin names colours 9 and 157), a
// CFAPlaneColor met before any pattern, or a ColorMatrix of three rows for
// four colours (or of neither 9 nor 12 values) makes it read whatever its
// stack held: pointers of the calls before, so the same file developed into
// different pictures (and a different Thumbnail size) at each start of the
// program, and alike only with address randomisation off. LibRaw's own programs met the same bytes
// at every run. These tags are replayed here as LibRaw reads them, in its
// order, so that such a file is refused before anything is developed.
#include "imageio/raw/decoder/libraw_colour_tags.h"

#include <algorithm>
#include <cstring>

namespace tv {

namespace {

constexpr int kCfaRepeatPatternDim = 33421;
constexpr int kCfaPattern = 33422;
constexpr int kKodakCfaPattern = 64777; // read as CFAPattern
constexpr int kLeafMatrix = 34307;
constexpr int kCfaPlaneColor = 50710;
constexpr int kColorMatrix1 = 50721;
constexpr int kColorMatrix2 = 50722;

} // namespace

void LibRawColourTags::handler(void* context, int tag, int type, int len, unsigned order, void* stream, INT64 base)
{
    auto* self = static_cast<LibRawColourTags*>(context);
    auto* s = static_cast<LibRaw_abstract_datastream*>(stream);
    if (!self)
        return;
    const int t = tag & 0xFFFF;
    const int dir = tag >> 20;
    // The directories' own tags (tag | (directory + 1) << 20), not the Exif
    // directory's, a maker note's or Panasonic's tag space.
    if (s && dir > 0 && ((tag >> 16) & 0xF) == 0 &&
        (t == kCfaRepeatPatternDim || t == kCfaPattern || t == kKodakCfaPattern || t == kLeafMatrix ||
         t == kCfaPlaneColor || t == kColorMatrix1 || t == kColorMatrix2)) {
        const INT64 at = s->tell();
        uint8_t bytes[16] = {};
        const int n = std::clamp(s->read(bytes, 1, 16), 0, 16);
        s->seek(at, SEEK_SET);
        self->tag(dir - 1, t, len, bytes, n, order == 0x4D4D);
    }
    if (self->next_)
        self->next_(self->nextContext_, tag, type, len, order, stream, base);
}

void LibRawColourTags::guess_layout(Directory& d)
{
    for (int c = 0; c < std::min(colours_, 4); ++c)
        d.colourIndexed.set(d.planeColours[size_t(c)]);
    for (int i = 0; i < 16; ++i) {
        const int k = i % d.patternLength;
        if (!d.patternKnown.test(size_t(k)) || !d.colourIndexed.test(d.pattern[size_t(k)]))
            unsetRead_ = true;
    }
    sixBySix_ = false; // the layout LibRaw made of the table is not 9
}

void LibRawColourTags::tag(int dir, int tag, int len, const uint8_t* bytes, int n, bool bigEndian)
{
    Directory& d = dirs_[dir];
    auto word = [&](int i) {
        return 2 * i + 1 < n ? bigEndian ? bytes[2 * i] << 8 | bytes[2 * i + 1] : bytes[2 * i + 1] << 8 | bytes[2 * i]
                             : -1;
    };
    switch (tag) {
    case kCfaRepeatPatternDim:
        if (word(0) == 6 && word(1) == 6)
            sixBySix_ = true;
        break;
    case kCfaPattern:
    case kKodakCfaPattern:
        if (tag == kCfaPattern && sixBySix_)
            break; // the 6 x 6 layout is read without the table
        if (len == 36) {
            sixBySix_ = true;
            colours_ = 3;
        } else if (len > 0) {
            d.patternLength = std::min(len, 16);
            for (int i = 0; i < std::min(n, d.patternLength); ++i) {
                d.pattern[size_t(i)] = bytes[i];
                d.patternKnown.set(size_t(i));
            }
            unsigned seen = 0;
            colours_ = 0;
            for (int i = 0; i < d.patternLength && colours_ < 4; ++i) {
                const uint8_t c = d.pattern[size_t(i)];
                if (!d.patternKnown.test(size_t(i)) || c > 31)
                    continue;
                colours_ += (seen & (1u << c)) == 0;
                seen |= 1u << c;
            }
            if (seen == 070)
                std::memcpy(d.planeColours.data(), "\003\004\005", 3);
            if (seen == 072)
                std::memcpy(d.planeColours.data(), "\005\003\004\001", 4);
            guess_layout(d);
        }
        break;
    case kCfaPlaneColor:
        if (sixBySix_)
            break;
        // Colours the file does not hold keep the ones before.
        colours_ = std::min(len, 4);
        for (int c = 0; c < std::min(colours_, n); ++c)
            d.planeColours[size_t(c)] = bytes[c];
        guess_layout(d);
        break;
    case kLeafMatrix:
        if (n >= 6 && std::memcmp(bytes, "MATRIX", 6) == 0)
            colours_ = 4;
        break;
    case kColorMatrix1:
    case kColorMatrix2:
        d.matrixRows = std::max(d.matrixRows, len == 9 ? 3 : len == 12 ? 4 : 0);
        d.matrixTag = true;
        break;
    default: break;
    }
    // The matrix is used when LibRaw leaves its directory, with the colours
    // it holds then: the most it held from the matrix on stands for those.
    for (auto& [i, other] : dirs_)
        if (other.matrixTag)
            other.coloursAfterMatrix = std::max(other.coloursAfterMatrix, colours_);
}

bool LibRawColourTags::unset_read() const
{
    if (unsetRead_)
        return true;
    // A matrix tag of neither 9 nor 12 values fills no row, yet LibRaw
    // makes its matrix of all of them.
    for (const auto& [i, d] : dirs_)
        if (d.matrixTag && d.matrixRows < std::min(d.coloursAfterMatrix, 4))
            return true;
    return false;
}

} // namespace tv
