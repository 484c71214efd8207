// The JPEG layer, checked with libjpeg itself as the independent reader: the
// markers a saved file carries and their order, ICC chunking and its validity
// rules, the in-memory thumbnail decoder (black-band trim, BGR rows, cut-short
// streams, destination capacity), the quarter-turn copy, and saves that fail
// without destroying an existing file.
#include "imageio/imageio.h"
#include "imageio/formats/jpeg_io.h"
#include "imageio/metadata/method_params.h"
#include "imageio/metadata/photo_metadata.h"

#include "kit/testdata.h"

#include "kit/scratch_dir.h"
#include "kit/source_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tv;

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& b)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

struct Marker {
    int code;
    Bytes data;
};

// What libjpeg sees in a file: every APPn marker in file order, the decoded
// size and density, and the pixels.
struct Decoded {
    bool ok = false;
    std::vector<Marker> markers;
    int width = 0, height = 0, comps = 0, density_unit = 0, x_density = 0, y_density = 0;
    int luma_h_samp = 0, luma_v_samp = 0; // 2, 2 for 4:2:0; 1, 1 for 4:4:4
    Bytes pixels;
};

struct TestErr {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void test_error_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<TestErr*>(c->err)->jump, 1); }

// Fills out; returns false on a libjpeg error. Kept free of objects with
// destructors between setjmp and the library calls.
bool decode_into(FILE* f, jpeg_decompress_struct* cinfo, TestErr* err, Decoded* out)
{
    if (setjmp(err->jump))
        return false;
    jpeg_create_decompress(cinfo);
    for (int m = 0; m < 16; ++m)
        jpeg_save_markers(cinfo, JPEG_APP0 + m, 0xFFFF);
    jpeg_stdio_src(cinfo, f);
    jpeg_read_header(cinfo, TRUE);
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next)
        out->markers.push_back({m->marker, Bytes(m->data, m->data + m->data_length)});
    jpeg_start_decompress(cinfo);
    out->width = int(cinfo->output_width);
    out->height = int(cinfo->output_height);
    out->comps = cinfo->output_components;
    out->density_unit = cinfo->density_unit;
    out->x_density = cinfo->X_density;
    out->y_density = cinfo->Y_density;
    out->luma_h_samp = cinfo->comp_info[0].h_samp_factor;
    out->luma_v_samp = cinfo->comp_info[0].v_samp_factor;
    out->pixels.resize(size_t(out->width) * size_t(out->height) * size_t(out->comps));
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = out->pixels.data() + size_t(cinfo->output_scanline) * size_t(out->width) * size_t(out->comps);
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

Decoded decode_file(const fs::path& p)
{
    Decoded d;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f)
        return d;
    jpeg_decompress_struct cinfo{};
    TestErr err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = test_error_exit;
    d.ok = decode_into(f, &cinfo, &err, &d);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return d;
}

bool starts_with(const Bytes& b, const char* s, size_t n) { return b.size() >= n && std::memcmp(b.data(), s, n) == 0; }

ImageDims rgb_info(int w, int h, int spp = 3)
{
    ImageDims info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = spp;
    info.resolution = 300;
    info.yResolution = 300;
    return info;
}

// An image of grey 128 whose first `top` and last `bottom` rows are black.
Bytes banded_image(int w, int h, int top, int bottom)
{
    Bytes px(size_t(w) * size_t(h) * 3, 128);
    for (int y = 0; y < h; ++y)
        if (y < top || y >= h - bottom)
            std::memset(px.data() + size_t(y) * size_t(w) * 3, 0, size_t(w) * 3);
    return px;
}

class JpegIo : public ::testing::Test {
protected:

    // The JPEG bytes of an RGB image written at quality 100.
    Bytes jpeg_bytes(const Bytes& px, int w, int h, const JpegMarkerBlocks& blocks = {})
    {
        const fs::path p = dir_ / "mem.jpg";
        const ImageDims info = rgb_info(w, h);
        EXPECT_EQ(write_jpeg_with_blocks(p.c_str(), 100, &info, w * 3, blocks, px.data()), h);
        return read_file(p);
    }

    // Puts raw APP2 segments right after the JFIF marker of a JPEG.
    static Bytes with_app2(Bytes jpeg, const std::vector<Bytes>& payloads)
    {
        const size_t app0_len = (size_t(jpeg[4]) << 8) | jpeg[5];
        size_t at = 4 + app0_len;
        for (const Bytes& p : payloads) {
            Bytes seg{0xFF, 0xE2, uint8_t((p.size() + 2) >> 8), uint8_t(p.size() + 2)};
            seg.insert(seg.end(), p.begin(), p.end());
            jpeg.insert(jpeg.begin() + std::ptrdiff_t(at), seg.begin(), seg.end());
            at += seg.size();
        }
        return jpeg;
    }

    static Bytes icc_chunk(int seq, int count, const Bytes& data)
    {
        Bytes b{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(seq), uint8_t(count)};
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }

    tvkit::ScratchDir scratch_{"tv-jpeg"};
    const fs::path& dir_ = scratch_.dir();
};

Bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b)
        v = uint8_t(rng());
    return b;
}

} // namespace

TEST_F(JpegIo, SavedFileCarriesMarkersInOrder)
{
    ExifRecord exif{};
    exif.words[ExifRecord::kExposureNum] = 1;
    exif.words[ExifRecord::kExposureDen] = 125;
    exif.words[ExifRecord::kFNumberNum] = 8;
    exif.words[ExifRecord::kFNumberDen] = 1;
    exif.words[ExifRecord::kIso] = 100;
    std::strcpy(exif.model(), "Canon EOS 5D");
    std::strcpy(exif.lens(), "EF24-105mm f/4L IS USM");
    GpsRecord gps{};
    gps.latitude_ref = 'N';
    gps.words[0] = 48, gps.words[1] = 1;
    const Bytes iptc = [] {
        Bytes b{0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C, 0x02, 0x19, 0x00, 0x22};
        const char* kw = "thirty-four characters of keyword";
        b.insert(b.end(), kw, kw + 34);
        return b;
    }();
    ASSERT_EQ(iptc.size() % 2, 0u);
    const Bytes odd_iptc(iptc.begin(), iptc.end() - 1); // 45 bytes: one pad byte
    const Bytes icc = build_icc_profile(IccSpace::AdobeRGB1998);
    MethodParams params{};
    default_method_params(4, &params);

    const int w = 40, h = 24;
    Bytes px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint8_t(i * 7);
    ImageDims info = rgb_info(w, h);
    info.iccLength = int32_t(icc.size());
    info.orientation = 6;
    const fs::path p = dir_ / "out.jpg";
    ASSERT_EQ(ZQwritejpg(p.c_str(), 95, &info, w * 3, icc.data(), &exif, &gps, int32_t(odd_iptc.size()),
                         odd_iptc.data(), 4, &params, px.data()),
              h);

    const Decoded d = decode_file(p);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.comps, 3);
    EXPECT_EQ(d.density_unit, 1);
    EXPECT_EQ(d.x_density, 300);
    EXPECT_EQ(d.y_density, 300);
    ASSERT_EQ(d.markers.size(), 5u);
    EXPECT_EQ(d.markers[0].code, JPEG_APP0);
    EXPECT_TRUE(starts_with(d.markers[0].data, "JFIF", 5));
    EXPECT_EQ(d.markers[1].code, JPEG_APP0 + 1);
    EXPECT_TRUE(starts_with(d.markers[1].data, "Exif\0\0II*\0", 10));
    EXPECT_EQ(d.markers[2].code, JPEG_APP0 + 13);
    EXPECT_EQ(d.markers[2].data.size(), 26u + 45u + 1u);
    EXPECT_TRUE(starts_with(d.markers[2].data, "Photoshop 3.0\0008BIM\x04\x04\0\0\0\0\0\x2D", 26));
    EXPECT_TRUE(std::equal(odd_iptc.begin(), odd_iptc.end(), d.markers[2].data.begin() + 26));
    EXPECT_EQ(d.markers[2].data.back(), 0);
    EXPECT_EQ(d.markers[3].code, JPEG_APP0 + 1);
    EXPECT_TRUE(starts_with(d.markers[3].data, "http://ns.adobe.com/xap/1.0/", 29));
    const std::string xmp(d.markers[3].data.begin() + 29, d.markers[3].data.end());
    EXPECT_NE(xmp.find("Daza Zuzuzeve"), std::string::npos);
    EXPECT_NE(xmp.find("<aux:Lens>EF24-105mm f/4L IS USM</aux:Lens>"), std::string::npos);
    EXPECT_EQ(d.markers[4].code, JPEG_APP0 + 2);
    EXPECT_EQ(d.markers[4].data.size(), icc.size() + 14);
    EXPECT_TRUE(std::equal(icc.begin(), icc.end(), d.markers[4].data.begin() + 14));

    // The Exif block carries the orientation and the builder's bytes.
    std::vector<uint8_t> block;
    ASSERT_GT(build_exif_tiff_block(&exif, &gps, 6, &block), 0);
    EXPECT_EQ(Bytes(d.markers[1].data.begin() + 6, d.markers[1].data.end()), block);

    // The reading side agrees with what was written.
    ImageDims read{};
    EXPECT_EQ(infojpg(p.c_str(), &read), 8);
    EXPECT_EQ(read.width, w);
    EXPECT_EQ(read.height, h);
    EXPECT_EQ(read.samplesPerPixel, 3);
    EXPECT_EQ(read.bitsIn, 8);
    EXPECT_EQ(read.resolution, 300);
    EXPECT_EQ(read.iccLength, int32_t(icc.size()));
    Bytes back(icc.size());
    EXPECT_EQ(jpg_profile(p.c_str(), back.data(), back.size()), int32_t(icc.size()));
    EXPECT_EQ(back, icc);
}

TEST_F(JpegIo, NoExifMarkerForOrientationAlone)
{
    const ExifRecord exif{};
    const GpsRecord gps{};
    const int w = 16, h = 8;
    const Bytes px(size_t(w) * h * 3, 90);
    ImageDims info = rgb_info(w, h);
    info.orientation = 6;
    const fs::path p = dir_ / "plain.jpg";
    ASSERT_EQ(ZQwritejpg(p.c_str(), 90, &info, w * 3, nullptr, &exif, &gps, 0, nullptr, 0, nullptr, px.data()), h);
    const Decoded d = decode_file(p);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.markers.size(), 1u) << "only the JFIF marker";
    EXPECT_EQ(d.markers[0].code, JPEG_APP0);
}

TEST_F(JpegIo, IccChunkingRoundTrips)
{
    struct Case {
        size_t size;
        std::vector<size_t> chunks;
    };
    const Case cases[] = {{65519, {65519}}, {65520, {65519, 1}}, {3144, {3144}}, {200000, {65519, 65519, 65519, 3443}}};
    const int w = 8, h = 8;
    const Bytes px(size_t(w) * h * 3, 77);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes icc = random_bytes(c.size, unsigned(c.size));
        JpegMarkerBlocks blocks;
        blocks.icc = icc.data();
        blocks.icc_length = icc.size();
        const fs::path p = dir_ / "icc.jpg";
        const ImageDims info = rgb_info(w, h);
        ASSERT_EQ(write_jpeg_with_blocks(p.c_str(), 90, &info, w * 3, blocks, px.data()), h);
        const Decoded d = decode_file(p);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.markers.size(), 1 + c.chunks.size());
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const Bytes& m = d.markers[1 + i].data;
            EXPECT_EQ(d.markers[1 + i].code, JPEG_APP0 + 2);
            EXPECT_EQ(m.size(), c.chunks[i] + 14);
            EXPECT_EQ(m[12], i + 1);
            EXPECT_EQ(m[13], c.chunks.size());
        }
        ImageDims read{};
        ASSERT_EQ(infojpg(p.c_str(), &read), 8);
        EXPECT_EQ(read.iccLength, int32_t(c.size));
        Bytes back(c.size + 10, 0xEE);
        EXPECT_EQ(jpg_profile(p.c_str(), back.data(), back.size()), int32_t(c.size));
        EXPECT_TRUE(std::equal(icc.begin(), icc.end(), back.begin()));

        // A buffer one byte short gets nothing.
        Bytes small(c.size - 1, 0xEE);
        EXPECT_EQ(jpg_profile(p.c_str(), small.data(), small.size()), -1);
        EXPECT_EQ(small, Bytes(c.size - 1, 0xEE));
    }
}

TEST_F(JpegIo, IccChunkSeriesRules)
{
    const Bytes a = random_bytes(100, 1), b = random_bytes(50, 2), c = random_bytes(30, 3);
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        Bytes expected; // empty: no profile
    };
    const std::vector<Case> cases = {
        {"single chunk numbered 0 of 1", {icc_chunk(0, 1, a)}, a},
        {"two chunks out of order", {icc_chunk(2, 2, b), icc_chunk(1, 2, a)}, ab},
        {"gap: 1 and 3 of 3", {icc_chunk(1, 3, a), icc_chunk(3, 3, c)}, {}},
        {"number 1 twice", {icc_chunk(1, 2, a), icc_chunk(1, 2, b)}, {}},
        {"count changes", {icc_chunk(1, 2, a), icc_chunk(2, 3, b)}, {}},
        {"number 0 of 2", {icc_chunk(0, 2, a), icc_chunk(1, 2, b)}, {}},
        {"number above count", {icc_chunk(2, 1, a)}, {}},
        {"empty chunk only", {icc_chunk(1, 1, {})}, {}},
    };
    const int w = 8, h = 8;
    const Bytes base = jpeg_bytes(Bytes(size_t(w) * h * 3, 60), w, h);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path p = dir_ / "chunks.jpg";
        write_file(p, with_app2(base, k.chunks));
        ImageDims info{};
        info.iccLength = 0;
        ASSERT_EQ(infojpg(p.c_str(), &info), 8);
        EXPECT_EQ(info.iccLength, int32_t(k.expected.size()));
        Bytes back(256, 0);
        EXPECT_EQ(jpg_profile(p.c_str(), back.data(), back.size()), int32_t(k.expected.size()));
        back.resize(k.expected.size());
        EXPECT_EQ(back, k.expected);
    }

    EXPECT_EQ(infojpg((dir_ / "missing.jpg").c_str(), nullptr), -1);
    ImageDims info{};
    EXPECT_EQ(infojpg((dir_ / "missing.jpg").c_str(), &info), -1);
    write_file(dir_ / "junk.jpg", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(infojpg((dir_ / "junk.jpg").c_str(), &info), -3);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("jpeglib call from infojpg returned an error"),
              std::string::npos);
}

TEST_F(JpegIo, ThumbnailBlackBandTrim)
{
    struct Case {
        int top, bottom, expected_height;
    };
    // 12 + 12 rows are below a quarter of 120; 15 + 15 reach it; bottom
    // bands count only after a top band.
    const Case cases[] = {{12, 12, 96}, {15, 15, 120}, {0, 12, 120}, {12, 0, 108}, {0, 0, 120}};
    const int w = 160, h = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.top << " + " << c.bottom);
        const Bytes jpg = jpeg_bytes(banded_image(w, h, c.top, c.bottom), w, h);
        int32_t ow = 0, oh = 0, oc = 0;
        EXPECT_EQ(zqread_jpg_thumbnail(jpg.data(), jpg.size(), 1, &ow, &oh, &oc, nullptr, nullptr, 0), h);
        EXPECT_EQ(ow, w);
        EXPECT_EQ(oc, 3);
        Bytes dest(size_t(w) * h * 3, 0xEE);
        EXPECT_EQ(zqread_jpg_thumbnail(jpg.data(), jpg.size(), 2, &ow, &oh, &oc, nullptr, dest.data(), dest.size()),
                  w * h * 3);
        EXPECT_EQ(oh, c.expected_height);
        const bool trimmed = oh != h;
        // First row after a trim is picture, not band.
        EXPECT_NEAR(dest[0], trimmed || c.top == 0 ? 128 : 0, 3);
        EXPECT_NEAR(dest[size_t(oh - 1) * w * 3], trimmed || c.bottom == 0 ? 128 : 0, 3);
    }
}

TEST_F(JpegIo, ThumbnailRowLayouts)
{
    const int w = 24, h = 16;
    Bytes px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); i += 3)
        px[i] = 200, px[i + 1] = 100, px[i + 2] = 30;
    const Bytes jpg = jpeg_bytes(px, w, h);
    int32_t ow = 0, oh = 0, oc = 0;

    // Packed, in decoded order, with a null or 0 row length.
    for (const int32_t zero : {0, -1}) {
        Bytes dest(size_t(w) * h * 3);
        const int32_t* rb = zero == 0 ? &zero : nullptr;
        EXPECT_EQ(zqread_jpg_thumbnail(jpg.data(), jpg.size(), 3, &ow, &oh, &oc, rb, dest.data(), dest.size()),
                  w * h * 3);
        EXPECT_NEAR(dest[0], 200, 3);
        EXPECT_NEAR(dest[2], 30, 3);
        EXPECT_NEAR(dest[size_t(w) * 3], 200, 3) << "rows packed end to end";
    }

    // A wider row: BGR order, padding zeroed, stride honoured.
    const int32_t stride = w * 3 + 5;
    Bytes dest(size_t(stride) * h, 0xEE);
    EXPECT_EQ(zqread_jpg_thumbnail(jpg.data(), jpg.size(), 3, &ow, &oh, &oc, &stride, dest.data(), dest.size()),
              stride * h);
    EXPECT_NEAR(dest[0], 30, 3);
    EXPECT_NEAR(dest[2], 200, 3);
    EXPECT_EQ(dest[size_t(w) * 3], 0);
    EXPECT_NEAR(dest[size_t(stride)], 30, 3);

    // A destination one byte short is refused and left alone.
    Bytes small(size_t(stride) * h - 1, 0xEE);
    EXPECT_EQ(zqread_jpg_thumbnail(jpg.data(), jpg.size(), 3, &ow, &oh, &oc, &stride, small.data(), small.size()),
              -1);
    EXPECT_EQ(small, Bytes(small.size(), 0xEE));
    EXPECT_EQ(zqread_jpg_thumbnail(jpg.data(), jpg.size(), 2, &ow, &oh, &oc, nullptr, nullptr, 0), -1);
}

TEST_F(JpegIo, CutShortThumbnailIsALibraryError)
{
    const int w = 64, h = 48;
    const Bytes jpg = jpeg_bytes(banded_image(w, h, 0, 0), w, h);
    for (const size_t keep : {jpg.size() - 2, jpg.size() / 2, size_t(200), size_t(10), size_t(2), size_t(0)}) {
        SCOPED_TRACE(keep);
        // The cut copy sits in its own allocation so that AddressSanitizer
        // would catch a read past its end.
        std::unique_ptr<uint8_t[]> cut(new uint8_t[keep + 1]);
        std::memcpy(cut.get(), jpg.data(), keep);
        int32_t ow = -7, oh = -7, oc = -7;
        Bytes dest(size_t(w) * h * 3);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(zqread_jpg_thumbnail(cut.get(), keep, 2, &ow, &oh, &oc, nullptr, dest.data(), dest.size()), -3);
        EXPECT_EQ(ow, -7) << "out arguments stay untouched on failure";
        EXPECT_EQ(oh, -7);
        // Mode 1 needs only the header, which the longer cuts still hold.
        if (keep <= 200) {
            EXPECT_EQ(zqread_jpg_thumbnail(cut.get(), keep, 1, &ow, &oh, &oc, nullptr, nullptr, 0), -3);
        }
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                      "jpeglib call from zqread_jpg_thumbnail returned an error"),
                  std::string::npos);
    }
}

// An end-of-image marker inside the entropy-coded data: the library warns
// that the data segment ended early and would fill the rest with grey.
TEST_F(JpegIo, CorruptThumbnailDataIsRefused)
{
    const int w = 64, h = 48;
    Bytes jpg = jpeg_bytes(banded_image(w, h, 0, 0), w, h);
    for (size_t i = jpg.size() - 40; i < jpg.size() - 24; i += 2) { // inside the image data
        jpg[i] = 0xFF;
        jpg[i + 1] = 0xD9;
    }
    int32_t ow = -7, oh = -7, oc = -7;
    Bytes dest(size_t(w) * h * 3);
    EXPECT_EQ(zqread_jpg_thumbnail(jpg.data(), jpg.size(), 2, &ow, &oh, &oc, nullptr, dest.data(), dest.size()), -3);
    EXPECT_EQ(ow, -7) << "out arguments stay untouched on failure";
    EXPECT_EQ(oh, -7);
    // The header alone is still read.
    EXPECT_EQ(zqread_jpg_thumbnail(jpg.data(), jpg.size(), 1, &ow, &oh, &oc, nullptr, nullptr, 0), h);
}

// A file that ends inside its markers is damaged: the header readers give
// -3 at once (they used to skip the rest of a large marker two fake bytes at
// a time, one read call each). A file whose markers are whole but whose image
// data is cut is still described while its scan holds an eighth of a byte
// for each block, and its profile is read in any case.
TEST_F(JpegIo, HeaderReadersOnFilesCutShort)
{
    const int w = 64, h = 48;
    const Bytes xmp(40000, 'x');
    const Bytes icc = random_bytes(3000, 7);
    JpegMarkerBlocks blocks;
    blocks.xmp = xmp.data();
    blocks.xmp_length = xmp.size();
    blocks.icc = icc.data();
    blocks.icc_length = icc.size();
    const Bytes jpg = jpeg_bytes(banded_image(w, h, 0, 0), w, h, blocks);
    size_t sos = 0;
    for (size_t i = 2; i + 1 < jpg.size() && !sos; ++i)
        if (jpg[i] == 0xFF && jpg[i + 1] == 0xDA)
            sos = i;
    ASSERT_GT(sos, 40000u);
    struct Cut {
        size_t keep;
        int32_t info, profile;
    };
    // 64 x 48 at 4:4:4 is 144 blocks, for which the scan needs 17 bytes
    // after its 14-byte header.
    for (const Cut c : {Cut{1000, -3, -3}, Cut{30000, -3, -3}, Cut{sos - 1, -3, -3}, Cut{sos + 20, -3, 3000},
                        Cut{sos + 40, 8, 3000}, Cut{jpg.size(), 8, 3000}}) {
        SCOPED_TRACE(c.keep);
        const fs::path p = dir_ / "cut.jpg";
        write_file(p, Bytes(jpg.begin(), jpg.begin() + std::ptrdiff_t(c.keep)));
        ::testing::internal::CaptureStderr();
        ImageDims info{};
        EXPECT_EQ(infojpg(p.c_str(), &info), c.info);
        Bytes profile(icc.size());
        EXPECT_EQ(jpg_profile(p.c_str(), profile.data(), profile.size()), c.profile);
        ::testing::internal::GetCapturedStderr();
        if (c.info > 0) {
            EXPECT_EQ(info.width, w);
            EXPECT_EQ(info.iccLength, 3000);
            EXPECT_EQ(profile, icc);
        }
    }
}

// A header declaring 65500 x 65500 over a few kilobytes: neither described
// nor decoded, so no caller reserves what it declares (an embedded
// thumbnail's size is read with mode 1 and then reserved).
TEST_F(JpegIo, DeclaredSizeBeyondTheDataIsNeitherDescribedNorDecoded)
{
    for (const tvkit::DeclaredFile& f : tvkit::kDeclaredJpegFiles) {
        SCOPED_TRACE(f.name);
        const int32_t code = f.compression == tvkit::kJpegArithmetic ? -2 : -3;
        const std::string path = tvkit::write_declared(scratch_, f);
        ImageDims info{};
        EXPECT_EQ(infojpg(path.c_str(), &info), code);
        EXPECT_EQ(info.width, 0);
        const Bytes jpg = read_file(path);
        int32_t ow = -7, oh = -7, oc = -7;
        Bytes dest(64);
        for (const int32_t mode : {1, 2})
            EXPECT_EQ(zqread_jpg_thumbnail(jpg.data(), jpg.size(), mode, &ow, &oh, &oc, nullptr, dest.data(),
                                           dest.size()),
                      code);
        EXPECT_EQ(ow, -7) << "out arguments stay untouched on failure";
    }
}

TEST(JpegOrientation, QuarterTurnsOfA3x2Image)
{
    // Pixels numbered 1..6, row-major, grey in all three samples.
    const int w = 3, h = 2;
    Bytes src;
    for (uint8_t v = 1; v <= 6; ++v)
        src.insert(src.end(), {v, uint8_t(v + 10), uint8_t(v + 20)});
    auto firsts = [](const Bytes& b) {
        Bytes f;
        for (size_t i = 0; i < b.size(); i += 3)
            f.push_back(b[i]);
        return f;
    };
    Bytes dst(src.size(), 0);
    // Clockwise: first row is the first column read from bottom to top.
    EXPECT_EQ(copy_oriented_rgb8(6, w, h, 3, src.data(), dst.data()), w);
    EXPECT_EQ(firsts(dst), (Bytes{4, 1, 5, 2, 6, 3}));
    EXPECT_EQ(dst[1], 14);
    EXPECT_EQ(dst[2], 24);
    // Anticlockwise: first row is the last column read from top to bottom.
    EXPECT_EQ(copy_oriented_rgb8(5, w, h, 3, src.data(), dst.data()), w);
    EXPECT_EQ(firsts(dst), (Bytes{3, 6, 2, 5, 1, 4}));

    EXPECT_EQ(copy_oriented_rgb8(6, 0, h, 3, src.data(), dst.data()), 0);
    EXPECT_EQ(copy_oriented_rgb8(6, w, 0, 3, src.data(), dst.data()), w);
    EXPECT_EQ(copy_oriented_rgb8(3, w, h, 3, src.data(), dst.data()), -1);
}

TEST_F(JpegIo, SixteenBitSourceWritesHighBytes)
{
    // Grey, 16 x 8: left block 0x1234 (bytes 34 12), right block 0xABCD.
    const int w = 16, h = 8;
    Bytes px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px.insert(px.end(), x < 8 ? std::initializer_list<uint8_t>{0x34, 0x12} : std::initializer_list<uint8_t>{0xCD, 0xAB});
    ImageDims info = rgb_info(w, h, 1);
    info.is16to8 = 1;
    const fs::path p = dir_ / "grey16.jpg";
    ASSERT_EQ(write_jpeg_with_blocks(p.c_str(), 100, &info, w, {}, px.data()), h);
    const Decoded d = decode_file(p);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.comps, 1);
    EXPECT_NEAR(d.pixels[0], 0x12, 1);
    EXPECT_NEAR(d.pixels[size_t(w) * (h - 1) + w - 1], 0xAB, 1);
}

TEST_F(JpegIo, OversizedMarkerIsLeftOut)
{
    const Bytes iptc = random_bytes(65533 - 26 + 1, 9); // one byte over (with its pad)
    const Bytes xmp(65533 - 29, 'x');                   // fits exactly
    JpegMarkerBlocks blocks;
    blocks.iptc = iptc.data();
    blocks.iptc_length = iptc.size();
    blocks.xmp = xmp.data();
    blocks.xmp_length = xmp.size();
    const int w = 8, h = 8;
    const Bytes px(size_t(w) * h * 3, 50);
    const ImageDims info = rgb_info(w, h);
    const fs::path p = dir_ / "big.jpg";
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(write_jpeg_with_blocks(p.c_str(), 90, &info, w * 3, blocks, px.data()), h);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("IPTC block"), std::string::npos) << err;
    const Decoded d = decode_file(p);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.markers.size(), 2u);
    EXPECT_EQ(d.markers[1].code, JPEG_APP0 + 1);
    EXPECT_EQ(d.markers[1].data.size(), 65533u);
}

struct ChromaCase {
    int32_t quality;
    int samp;          // the luma sampling factor: 1 for 4:4:4, 2 for 4:2:0
    int max_error;     // bounds of the error on saturated colour edges
    double mean_error;
};

class JpegChroma : public JpegIo, public ::testing::WithParamInterface<ChromaCase> {};

// Stripes of pure red, green, blue and magenta, 3 pixels wide, over rows
// that switch order every 5 rows: every chroma block straddles an edge
// between saturated colours, where subsampled chroma bleeds.
TEST_P(JpegChroma, SaturatedColourEdges)
{
    const ChromaCase c = GetParam();
    const int w = 96, h = 40;
    const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 0, 255}};
    Bytes px(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                px[(size_t(y) * w + x) * 3 + k] = colours[(x / 3 + y / 5) % 4][k];
    const ImageDims info = rgb_info(w, h);
    const fs::path p = dir_ / "edges.jpg";
    ASSERT_EQ(write_jpeg_with_blocks(p.c_str(), c.quality, &info, w * 3, {}, px.data()), h);
    const Decoded d = decode_file(p);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.luma_h_samp, c.samp);
    EXPECT_EQ(d.luma_v_samp, c.samp);
    ASSERT_EQ(d.pixels.size(), px.size());
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < px.size(); ++i) {
        const int e = std::abs(int(d.pixels[i]) - int(px[i]));
        worst = std::max(worst, e);
        sum += e;
    }
    EXPECT_LE(worst, c.max_error);
    EXPECT_LE(sum / double(px.size()), c.mean_error);
}

// Measured on this pattern: quality 100 errs by at most 3 (mean 0.38) at
// 4:4:4 against 219 (mean 44) at 4:2:0; quality 90 by 33 (mean 3.4) against
// 243 (mean 45). Below 90 the library's 4:2:0 stays (no error bound).
INSTANTIATE_TEST_SUITE_P(Qualities, JpegChroma,
                         ::testing::Values(ChromaCase{100, 1, 6, 0.6}, ChromaCase{90, 1, 48, 5.0},
                                           ChromaCase{89, 2, 255, 255.0}));

TEST_F(JpegIo, FailedSaveKeepsTheExistingFile)
{
    const int w = 256, h = 256;
    const Bytes px = random_bytes(size_t(w) * h * 3, 4); // noise: a large file
    const ImageDims info = rgb_info(w, h);

    // A folder that does not exist.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(write_jpeg_with_blocks((dir_ / "no" / "x.jpg").c_str(), 90, &info, w * 3, {}, px.data()), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("can't open"), std::string::npos);

    // A full disk, simulated by the file size limit: the write fails part
    // way, and the file that was there keeps its bytes.
    const fs::path target = dir_ / "keep.jpg";
    const Bytes old = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
    write_file(target, old);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    ::testing::internal::CaptureStderr();
    const int32_t result = write_jpeg_with_blocks(target.c_str(), 100, &info, w * 3, {}, px.data());
    ::testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(result, -3);
    EXPECT_EQ(read_file(target), old);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u) << "no temporary file left behind";

    // And a successful save replaces it.
    EXPECT_EQ(write_jpeg_with_blocks(target.c_str(), 90, &info, w * 3, {}, px.data()), h);
    EXPECT_TRUE(decode_file(target).ok);
}

TEST_F(JpegIo, RealPhotoThumbnailAndProfile)
{
    // A camera's 160 x 120 Exif thumbnail of a 3:2 night photo: letterboxed
    // with black bands, but the dark scene makes each band read as 15 rows,
    // a quarter of the height together, so nothing is trimmed.
    TV_REQUIRE_TESTDATA(photo, "brackets/sony-rx100m6-autobracket/DSC08196.JPG");
    PhotoMetadata md{};
    ASSERT_EQ(read_photo_metadata(photo.c_str(), kMetadataJpeg, &md), 1);
    ASSERT_GT(md.thumbnail_length, 0);
    const Bytes file = read_file(photo);
    ASSERT_LE(size_t(md.thumbnail_offset) + size_t(md.thumbnail_length), file.size());
    const uint8_t* thumb = file.data() + md.thumbnail_offset;
    int32_t w = 0, h = 0, c = 0;
    ASSERT_EQ(zqread_jpg_thumbnail(thumb, size_t(md.thumbnail_length), 1, &w, &h, &c, nullptr, nullptr, 0), 120);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(c, 3);
    Bytes dest(160 * 120 * 3);
    EXPECT_EQ(zqread_jpg_thumbnail(thumb, size_t(md.thumbnail_length), 2, &w, &h, &c, nullptr, dest.data(),
                                   dest.size()),
              160 * 120 * 3);
    EXPECT_EQ(h, 120);
    EXPECT_EQ(dest[0] + dest[1] + dest[2], 0) << "the top band is still there";

    ImageDims info{};
    ASSERT_EQ(infojpg(photo.c_str(), &info), 8);
    EXPECT_EQ(info.width, 200);
    EXPECT_EQ(info.height, 113);
    EXPECT_EQ(info.iccLength, 0) << "no embedded profile";
}

TEST_F(JpegIo, RealPhotoIccProfileReadsInLcms)
{
    TV_REQUIRE_TESTDATA(photo, "exif-orientation/landscape_6.jpg");
    ImageDims info{};
    ASSERT_EQ(infojpg(photo.c_str(), &info), 8);
    ASSERT_GT(info.iccLength, 128);
    Bytes icc(size_t(info.iccLength));
    ASSERT_EQ(jpg_profile(photo.c_str(), icc.data(), icc.size()), info.iccLength);
    // The profile's own length field agrees with the reassembled length.
    EXPECT_EQ((uint32_t(icc[0]) << 24) | (uint32_t(icc[1]) << 16) | (uint32_t(icc[2]) << 8) | icc[3],
              uint32_t(icc.size()));
    char name[32];
    EXPECT_EQ(icc_profile_description(int32_t(icc.size()), icc.data(), name), 32);
    EXPECT_EQ(std::string(name, std::strlen("Generic RGB Profile")), "Generic RGB Profile");
    float gamma = 0;
    EXPECT_GT(icc_display_gamma(icc.data(), int32_t(icc.size()), &gamma), 0);
    EXPECT_GT(gamma, 1.0f);
}

TEST_F(JpegIo, ConcurrentDecodesKeepTheirOwnErrorState)
{
    // Valid and cut-short streams decoded on several threads at once: each
    // call's error exit must come back to its own call.
    const int w = 48, h = 32;
    const Bytes good = jpeg_bytes(banded_image(w, h, 0, 0), w, h);
    const Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
    std::atomic<int> wrong{0};
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Bytes dest(size_t(w) * h * 3);
            for (int i = 0; i < 40; ++i) {
                const bool use_good = (i + t) % 2 == 0;
                const Bytes& src = use_good ? good : cut;
                int32_t ow = 0, oh = 0, oc = 0;
                const int32_t r =
                    zqread_jpg_thumbnail(src.data(), src.size(), 2, &ow, &oh, &oc, nullptr, dest.data(), dest.size());
                if (r != (use_good ? w * h * 3 : -3))
                    ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(wrong.load(), 0);
}
