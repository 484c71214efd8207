// Helpers shared by the source-reader tests (TIFF, PSD, Radiance, mask
// files): a fresh temporary folder per test, whole-file read and write, a
// big- or little-endian byte builder, and damaged copies of a fixture.
#pragma once

#include <gtest/gtest.h>

#include "imageio/imageio.h"
#include "kit/scratch_dir.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tv {

// An image description in a failure message: every slot by name.
inline void PrintTo(const ImageDims& d, std::ostream* os)
{
    *os << "{width " << d.width << ", height " << d.height << ", samplesPerPixel " << d.samplesPerPixel << ", bitsIn "
        << d.bitsIn << ", bitsOut " << d.bitsOut << ", resolution " << d.resolution << ", iccLength " << d.iccLength
        << ", is16to8 " << d.is16to8 << ", iptcLength " << d.iptcLength << ", reserved9 " << d.reserved9
        << ", orientation " << d.orientation << ", previewLevel " << d.previewLevel << ", reserved12 " << d.reserved12
        << ", rowLength " << d.rowLength << ", yResolution " << d.yResolution << ", tiff {" << d.tiff.stripOffsets
        << ", " << d.tiff.rowsPerStrip << ", " << d.tiff.stripByteCounts << ", " << d.tiff.planarConfig << ", "
        << d.tiff.compression << ", " << d.tiff.sampleFormat << ", " << d.tiff.linearDng << "}, psd {"
        << d.psd.layerSectionOffset << ", " << d.psd.exifOffset << ", " << d.psd.lengthFieldBits << "}}";
}

} // namespace tv

namespace readertest {

using Bytes = std::vector<uint8_t>;

// A fresh folder for each test, removed with the fixture.
class TempDirTest : public ::testing::Test {
protected:
    std::string path(const std::string& file) const { return scratch_.path(file).string(); }

    tvkit::ScratchDir scratch_{"tv_readers"};
    const std::filesystem::path& dir_ = scratch_.dir();
};

inline void write_file(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline Bytes read_file(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return {};
    Bytes b(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    b.resize(static_cast<size_t>(in.gcount()));
    return b;
}

// Appends numbers in a chosen byte order.
struct ByteWriter {
    bool big = true;
    Bytes b;
    void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v)
    {
        if (big) {
            u8(v >> 8);
            u8(v);
        } else {
            u8(v);
            u8(v >> 8);
        }
    }
    void u32(uint32_t v)
    {
        if (big) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    }
    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
    void bytes(const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
    void put_u32_at(size_t pos, uint32_t v)
    {
        ByteWriter t{big, {}};
        t.u32(v);
        std::copy(t.b.begin(), t.b.end(), b.begin() + static_cast<std::ptrdiff_t>(pos));
    }
};

// Damaged copies of a fixture: every truncation on a coarse grid plus the
// first bytes one by one, and copies with random bytes overwritten. Calls
// visit(bytes) for each; the reader under test must neither crash nor read
// out of bounds (the sanitizer build checks the latter).
template <class Visit>
void for_each_damaged_copy(const Bytes& good, Visit visit, unsigned seed = 1234)
{
    const size_t step = good.size() > 200 ? good.size() / 100 : 1;
    for (size_t len = 0; len < good.size(); len += (len < 64 ? 1 : step))
        visit(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)));
    std::mt19937 rng(seed);
    for (int round = 0; round < 100; ++round) {
        Bytes bad = good;
        const int flips = 1 + round % 8;
        for (int i = 0; i < flips && !bad.empty(); ++i) {
            // Damage the structure more often than the pixels: the first
            // kilobyte holds the headers and directories.
            const size_t span = (round % 3 == 0) ? bad.size() : std::min<size_t>(bad.size(), 1024);
            const size_t at = std::uniform_int_distribution<size_t>(0, span - 1)(rng);
            bad[at] = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng));
        }
        visit(bad);
    }
}

} // namespace readertest
