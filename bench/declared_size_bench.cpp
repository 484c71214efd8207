// Dropping a photo whose header declares far more pixels than its file can
// hold onto an empty Step 1 set: the description, the checks and the
// thumbnail pass, each listing in a forked process of its own so that its
// peak resident memory is its own (child_process.h). The files are those of
// the reports: a 125 KB striped TIFF declaring 65535 x 65535, a 60 KB LZW
// TIFF declaring 65000 x 65000, a 25 KB PSD declaring 30000 x 30000 and a
// PSB declaring 300000 x 300000 (arguments 0 to 3), then JPEGs of a few
// kilobytes declaring 65500 x 65500, baseline, progressive and arithmetic
// coded (4 to 6), then TIFFs whose strips or tiles all point at the same
// few kilobytes (7 to 11, kSharingDeclaredTiffs): LZW strips declaring
// 65000 x 65000 and 20000 x 20000, the latter again with every byte count
// 0xFFFFFFFF, LZW tiles, and planar 16-bit grey and alpha. Each must be
// refused; target: within 1 s and 100 MB each (the TIFFs and PSDs had
// reserved and zero-filled 12.9 GB, 12.7 GB, 2.6 GB and asked 270 GB; the
// sharing TIFFs asked 12.7 GB, 1.15 GB twice, 12.7 GB and 16.9 GB, and the
// 20000 x 20000 strips were listed), then DNGs declaring 20000 x 20000
// whose strips or tiles all point at the same few kilobytes (12 to 17,
// kSharingDeclaredDngs): LinearRaw Deflate strips as reported, again with
// every byte count 0xFFFFFFFF, LinearRaw Deflate tiles, LinearRaw and colour
// filter samples uncompressed, and colour filter samples as lossless JPEG
// tiles, which LibRaw decodes (under an 8 GB data limit, all but the
// second and the fifth were listed, after 31-43 s at 1.5-6.1 GB; the fifth
// was refused at 3.1 GB), then the raw files of the reports (18 and 19,
// kDeclaredRawFiles): a 0.9 MB DNG declaring 20000 x 20000 colour filter
// samples in 6,241 lossless JPEG tiles of random bytes, which LibRaw
// decoded as zeros (listed as a black photo), and a 4.3 KB TIFF raw of a
// Nikon make declaring 30000 x 30000 under Nikon's code 34713, for which
// LibRaw reserved 1.72 GB; target: within 2 s and 200 MB each. "refused" is
// 1 when the file was not listed.
//
// BM_ListJunkTiff lists the TIFFs of junk within the size bound
// (kJunkDeclaredTiffs): random LZW one-row strips declaring 19100 x 60000,
// LZW strips that are their own offset and byte-count arrays declaring 8600
// x 60000, then declaring 16000 x 16000 random LZW tiles, Deflate strips and
// JPEG strips, random planar LZW strips and one random LZW tile, last the
// random strips after 100 rows that decode (arguments 0 to 7). Each must be
// refused; target: within 2 s and 200 MB each. Their rows (and the planar
// photo, the one tile and its band) had been reserved before the first
// strip or tile was decoded: 3.3 GB, 1.5 GB, 0.74-0.75 GB four times, 2.2
// GB and 3.3 GB at their peaks, 4-26 s each on the loaded test machine; held
// as they decode, 6-13 MB and 57-250 ms.
//
// BM_ListJunkPsd lists the PSDs and PSBs of junk within the size bound
// (kJunkDeclaredPsds): a 19 MB PSB saved under a .psd name declaring 20000 x
// 20000, of random PackBits rows under counts true to them, and again
// wholly random (arguments 0 and 1, the file of the report); 6000 x 6000 of
// random rows, again after 100 rows that decode, 4200 x 4200 of 16-bit
// random rows, flat rows whose counts lie by a byte each, and 1000 x 1000
// of random rows (2 to 6). Each must be refused; target: within 2 s and 200
// MB each. The reader took the planes for one stream of PackBits and
// reserved the photo and a plane before it decoded any: the 20000 x 20000
// files peaked at 1.2 GB, 1.3-1.5 s on the idle test machine, and were
// called damaged only once the stream ran out; the next three at 145-150
// MB; the last two were listed, as a flat photo and as one of noise. Each
// row decoded from its own count, all are refused in 3-12 ms at what the
// child started with.
//
// BM_DecodeHonestPsd decodes an honest 24-megapixel document (6000 x 4000,
// half levels in runs, half noise) for the preview and into a stack slot,
// raw and PackBits, 8 and 16 bits, PSD and PSB: its time, peak and pixel
// hashes are what a change of the reader must keep or better. Read as one
// stream into a whole bitmap, then copied: 0.30-0.44 s (8 bits) and
// 0.59-0.77 s (16 bits) for the preview at 141-278 MB, 0.26-0.87 s into the
// slot at 140-417 MB; a row at a time from the three planes: 0.23-0.29 s and
// 0.41-0.49 s at 74-130 MB, 0.16-0.51 s at 72-199 MB (the slot itself 72 or
// 144 MB), the same hashes.
//
// BM_ListRepeatedScans lists flat grey progressive JPEGs whose last scan
// (an AC refinement of every block) is repeated, each repeat a few bytes
// and one more pass over every block: grown to the sizes of the reports, 132
// KB (4000 x 4000, the side that gives that size the most passes) and 726 KB
// (8000 x 8000), and an 8000 x 8000 one with 20 repeats. Each must be
// refused; target: within 1 s. "scans" counts the file's scans.
//
// BM_ListJpegTiff lists an honest 24-megapixel TIFF of JPEG strips of 16
// rows: its strips are each walked before libtiff decodes any, which must
// cost little beside the listing.
//
// BM_ListTiffRepeatedScans lists a TIFF whose one JPEG strip is such a file:
// a flat 8192 x 8192 grey progressive JPEG whose last scan is repeated to 96
// scans in all (272 KB), within libtiff's own limit of 100. It must be
// refused; target: within 1 s (the same JPEG as a file of its own: 0.11 s).
//
// BM_ListMostScans lists a flat 8000 x 8000 grey JPEG of as many scans as a
// JPEG may have, in a progression that holds (one coefficient at a time,
// refined a bit a scan): it must still be listed, and its time against the
// progressive BM_ListFlatJpeg (6 scans) is what the limit lets a file ask.
//
// BM_ListTooManyScans lists a flat 8000 x 8000 grey JPEG of 101 or 128 scans
// in a progression that holds: valid, but more scans than are read. It must
// be refused with the reason that says so, not as damaged ("named" 1).
//
// BM_ListLegalHuge lists photos that are legal but too large for the
// machine: a flat grey progressive JPEG of 65500 x 65500 pixels (8.4 MB, its
// DC scan alone: libjpeg's coefficients of it take 8.6 GB, its pixels 4.3
// GB), a flat grey 50000 x 50000 LZW TIFF (argument 1) and a flat RGB PSB of
// 40000 x 40000 in PackBits (2). Under a limit of 4000 MB of the child's
// data (RLIMIT_DATA, the second argument; 0 for none) each must be refused
// with the reason that it is too large, not damaged ("toolarge" 1); target:
// within 2 s and 500 MB. Without it the machine's memory decides: on one of
// 23 GB the JPEG (45 GB at the least a pass needs, 10.5 bytes a pixel) and
// the TIFF (26 GB) are refused, the PSB (17 GB) is listed.
//
// BM_ListHonestJpeg lists, then decodes at full size as Next does, JPEGs
// that must still open: a 400-megapixel baseline RGB photo (20000 x 20000,
// a texture) and a 42-megapixel progressive one (7952 x 5304). "listed" and
// "decoded" are 1 when they did.
//
// BM_List400Megapixels lists a legitimate 20000 x 20000 RGB TIFF (1.2 GB of
// pixels) uncompressed, and as LZW and Deflate of a flat field, whose
// compression ratios (537:1 and 1000:1, measured) are as high as photos
// reach: all must still open ("listed" 1); their peak is the photo itself. BM_ListFlatJpeg lists a flat
// 8000 x 8000 grey JPEG, baseline (argument 0) and progressive (2), whose
// first DC scan takes one bit a block and so sits on the bound exactly.
// BM_List400MegapixelDng lists a legitimate 20000 x 20000 LinearRaw DNG of
// 16-bit samples (2.4 GB of them): a gradient uncompressed (argument 1, its
// strips exactly the bytes of its rows) and a flat field as Deflate (8,
// near zlib's greatest expansion). Both must still open; their peak is the
// developed image (3.2 GB) and, for the first, the 2.4 GB of the file that
// libtiff maps (they took 90 s and 72 s at 8.4 GB and 6.1 GB while a buffer
// for the rows was zero-filled before the development; now 25 s and 27 s
// at 5.4 GB and 3.4 GB, on the loaded test machine).
#include "app/shell/image_selection_model.h"
#include "child_process.h"
#include "imageio/imageio.h"
#include "kit/source_files.h"
#include "kit/scratch_dir.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

using namespace tv;

namespace {

// Lists the photo on an empty set in a child process; true when the child
// saw what was expected: the photo listed, or refused with one alert.
bool listing_in_child(const std::string& path, bool listed, double* seconds, double* peakMb)
{
    return tvbench::run_child(
        [&] {
            RecordingAlertSink alerts;
            MemoryUserDefaults defaults;
            ImageSelectionModel model(engine_photo_services(), defaults);
            const int n = model.addPhotosWithPath({path}, nullptr);
            return (listed ? n == 1 : n == 0 && alerts.alerts().size() == 1) ? 0 : 1;
        },
        seconds, peakMb);
}

// Lists the photo once an iteration; "listed" or "refused" is 1 when every
// listing was as expected.
void list_each_iteration(benchmark::State& state, const std::string& path, bool listed)
{
    double peak = 0;
    bool expected = true;
    for (auto _ : state) {
        double seconds = 0, mb = 0;
        expected = listing_in_child(path, listed, &seconds, &mb) && expected;
        state.SetIterationTime(seconds);
        peak = std::max(peak, mb);
    }
    state.SetLabel(std::to_string(std::filesystem::file_size(path) / 1000) + " KB file");
    state.counters["peak MB"] = peak;
    state.counters[listed ? "listed" : "refused"] = expected ? 1 : 0;
}

// The reported files, the JPEGs, the TIFFs whose strips share bytes, the
// DNGs alike, then the raw files of the reports.
const tvkit::DeclaredFile& declared_file(int64_t i)
{
    const int64_t reported = std::size(tvkit::kReportedDeclaredFiles);
    const int64_t jpegs = std::size(tvkit::kDeclaredJpegFiles);
    const int64_t tiffs = std::size(tvkit::kSharingDeclaredTiffs);
    const int64_t dngs = std::size(tvkit::kSharingDeclaredDngs);
    if (i < reported)
        return tvkit::kReportedDeclaredFiles[i];
    if (i < reported + jpegs)
        return tvkit::kDeclaredJpegFiles[i - reported];
    if (i < reported + jpegs + tiffs)
        return tvkit::kSharingDeclaredTiffs[i - reported - jpegs];
    return i < reported + jpegs + tiffs + dngs ? tvkit::kSharingDeclaredDngs[i - reported - jpegs - tiffs]
                                               : tvkit::kDeclaredRawFiles[i - reported - jpegs - tiffs - dngs];
}

// Writes the file and lists it once an iteration; it must be refused.
void list_declared(benchmark::State& state, const tvkit::DeclaredFile& f)
{
    const tvkit::ScratchDir dir("tv_declared_bench");
    const std::string path = tvkit::write_declared(dir, f);
    list_each_iteration(state, path, false);
    state.SetLabel(std::string(f.name) + ", " + std::to_string(std::filesystem::file_size(path) / 1000) + " KB");
}

void BM_ListDeclaredHuge(benchmark::State& state) { list_declared(state, declared_file(state.range(0))); }
BENCHMARK(BM_ListDeclaredHuge)
    ->DenseRange(0, std::size(tvkit::kReportedDeclaredFiles) + std::size(tvkit::kDeclaredJpegFiles) +
                        std::size(tvkit::kSharingDeclaredTiffs) + std::size(tvkit::kSharingDeclaredDngs) +
                        std::size(tvkit::kDeclaredRawFiles) - 1)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ListJunkTiff(benchmark::State& state) { list_declared(state, tvkit::kJunkDeclaredTiffs[state.range(0)]); }
BENCHMARK(BM_ListJunkTiff)->DenseRange(0, std::size(tvkit::kJunkDeclaredTiffs) - 1)->Unit(benchmark::kMillisecond)
    ->UseManualTime()->Iterations(3);

void BM_ListJunkPsd(benchmark::State& state) { list_declared(state, tvkit::kJunkDeclaredPsds[state.range(0)]); }
BENCHMARK(BM_ListJunkPsd)->DenseRange(0, std::size(tvkit::kJunkDeclaredPsds) - 1)->Unit(benchmark::kMillisecond)
    ->UseManualTime()->Iterations(3);

struct RepeatedScans {
    int side;
    size_t bytes; // the file grown to about this size; 0: `repeats` repeats
    int repeats;
};

constexpr RepeatedScans kRepeatedScans[] = {{4000, 132000, 0}, {8000, 726000, 0}, {8000, 0, 20}};

// The file of the case and its number of scans.
std::vector<uint8_t> repeated_scans_file(const RepeatedScans& c, int* scans)
{
    const std::vector<uint8_t> base = tvkit::encode_jpeg({c.side, c.side, 1, tvkit::kJpegProgressive, 0, true});
    const size_t repeat = tvkit::repeat_last_scan(base, 1).size() - base.size();
    const int times = c.bytes > 0 ? static_cast<int>((c.bytes - base.size()) / repeat) : c.repeats;
    *scans = 6 + times; // libjpeg's progression of a grey photo has 6
    return tvkit::repeat_last_scan(base, times);
}

void BM_ListRepeatedScans(benchmark::State& state)
{
    const RepeatedScans& c = kRepeatedScans[state.range(0)];
    const tvkit::ScratchDir dir("tv_declared_bench");
    int scans = 0;
    const std::string path = dir.write("repeated.jpg", repeated_scans_file(c, &scans));
    list_each_iteration(state, path, false);
    state.SetLabel(std::to_string(c.side) + " square, " + std::to_string(std::filesystem::file_size(path) / 1000) +
                   " KB");
    state.counters["scans"] = scans;
}
BENCHMARK(BM_ListRepeatedScans)->DenseRange(0, std::size(kRepeatedScans) - 1)->Unit(benchmark::kMillisecond)
    ->UseManualTime()->Iterations(3);

// A 20000 x 20000 RGB TIFF in strips of 16 rows: a gradient uncompressed
// (compression 1) or a flat field as LZW (5) or Deflate (8).
std::string write_400_megapixels(const tvkit::ScratchDir& dir, uint16_t compression)
{
    const int w = 20000, h = 20000;
    std::vector<uint8_t> samples(size_t{3} * w * h, 128);
    if (compression == COMPRESSION_NONE)
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<uint8_t>((i / 3 % w + i / 3 / w) / 157);
    return tvkit::write_tiff_photo(dir, "big_" + std::to_string(compression) + ".tif",
                                   {w, h, 3, 8, 0, false, compression, 16}, samples);
}

void BM_List400Megapixels(benchmark::State& state)
{
    const tvkit::ScratchDir dir("tv_declared_bench");
    list_each_iteration(state, write_400_megapixels(dir, static_cast<uint16_t>(state.range(0))), true);
}
BENCHMARK(BM_List400Megapixels)->Arg(COMPRESSION_NONE)->Arg(COMPRESSION_LZW)->Arg(COMPRESSION_ADOBE_DEFLATE)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()->Iterations(1);

// A 20000 x 20000 LinearRaw DNG of 16-bit samples in strips of 16 rows,
// written a row at a time: a gradient uncompressed (compression 1) or a
// flat field as Deflate (8).
std::string write_400_megapixel_dng(const tvkit::ScratchDir& dir, uint16_t compression)
{
    const uint32_t w = 20000, h = 20000;
    const std::string path = dir.path("big_" + std::to_string(compression) + ".dng").string();
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return path;
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 34892); // LinearRaw
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    const uint8_t version[4] = {1, 4, 0, 0};
    TIFFSetField(t, TIFFTAG_DNGVERSION, version);
    std::vector<uint16_t> row(size_t{3} * w, 30000);
    for (uint32_t y = 0; y < h; ++y) {
        if (compression == COMPRESSION_NONE)
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = static_cast<uint16_t>((i / 3 + y) * 3 / 2);
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
    return path;
}

void BM_List400MegapixelDng(benchmark::State& state)
{
    const tvkit::ScratchDir dir("tv_declared_bench");
    list_each_iteration(state, write_400_megapixel_dng(dir, static_cast<uint16_t>(state.range(0))), true);
}
BENCHMARK(BM_List400MegapixelDng)->Arg(COMPRESSION_NONE)->Arg(COMPRESSION_ADOBE_DEFLATE)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ListFlatJpeg(benchmark::State& state)
{
    const tvkit::ScratchDir dir("tv_declared_bench");
    const auto coding = static_cast<uint16_t>(state.range(0));
    list_each_iteration(state, dir.write("flat.jpg", tvkit::encode_jpeg({8000, 8000, 1, coding, 0, true})), true);
}
BENCHMARK(BM_ListFlatJpeg)->Arg(tvkit::kJpegBaseline)->Arg(tvkit::kJpegProgressive)->Unit(benchmark::kMillisecond)
    ->UseManualTime()->Iterations(3);

// A 24-megapixel (6000 x 4000) RGB TIFF of JPEG strips of 16 rows, YCbCr
// 4:2:0 at quality 90, as cameras and editors write them, of a texture.
void BM_ListJpegTiff(benchmark::State& state)
{
    const tvkit::ScratchDir dir("tv_declared_bench");
    const uint32_t w = 6000, h = 4000;
    const std::string path = dir.path("jpeg_strips.tif").string();
    if (TIFF* t = TIFFOpen(path.c_str(), "w")) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
        std::vector<uint8_t> row(size_t{3} * w);
        for (uint32_t y = 0; y < h; ++y) {
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = static_cast<uint8_t>((i * 7 + y * 3 + (i * y) % 13) & 0xFF);
            TIFFWriteScanline(t, row.data(), y, 0);
        }
        TIFFClose(t);
    }
    list_each_iteration(state, path, true);
}
BENCHMARK(BM_ListJpegTiff)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ListTiffRepeatedScans(benchmark::State& state)
{
    const tvkit::ScratchDir dir("tv_declared_bench");
    const int side = 8192, scans = 96;
    const std::vector<uint8_t> base = tvkit::encode_jpeg({side, side, 1, tvkit::kJpegProgressive, 0, true});
    const std::vector<uint8_t> strip = tvkit::repeat_last_scan(base, scans - 6);
    const std::string path =
        tvkit::write_tiff_strip(dir, "repeated.tif", {side, side, 1, 8, 0, false, COMPRESSION_JPEG, side}, strip);
    list_each_iteration(state, path, false);
    state.counters["scans"] = scans;
}
BENCHMARK(BM_ListTiffRepeatedScans)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Lists the photo on an empty set in a child whose data may grow by at most
// limitMb (0: no limit); 1 when it was refused with the too-large reason.
// Lists the photo on an empty set in a child whose data may grow by at most
// limitMb (0: no limit), printing the reason of its refusal; true when it
// was refused with one that has `has` in it and not `hasNot`.
bool refused_saying(const std::string& path, double limitMb, const char* has, const char* hasNot, double* seconds,
                    double* peakMb)
{
    return tvbench::run_child(
        [&] {
            if (limitMb > 0) {
                const auto cap = static_cast<rlim_t>(limitMb * 1024 * 1024);
                const rlimit data{cap, cap};
                setrlimit(RLIMIT_DATA, &data);
            }
            RecordingAlertSink alerts;
            MemoryUserDefaults defaults;
            ImageSelectionModel model(engine_photo_services(), defaults);
            const int n = model.addPhotosWithPath({path}, nullptr);
            const std::vector<Alert> all = alerts.alerts();
            if (all.size() != 1)
                return 1;
            std::fprintf(stderr, "%s\n", all[0].message.c_str());
            const bool said = all[0].message.find(has) != std::string::npos &&
                              all[0].message.find(hasNot) == std::string::npos;
            return n == 0 && said ? 0 : 1;
        },
        seconds, peakMb);
}

std::string write_legal_huge(const tvkit::ScratchDir& dir, int64_t kind)
{
    if (kind == 0) {
        return dir.write("huge.jpg", tvkit::dc_scan_grey_jpeg(65500, 65500));
    }
    if (kind == 1) {
        // Flat grey rows as LZW, written a row at a time.
        const std::string path = dir.path("huge.tif").string();
        TIFF* t = TIFFOpen(path.c_str(), "w");
        if (!t)
            return path;
        const uint32_t side = 50000;
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, side);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
        std::vector<uint8_t> row(side, 128);
        for (uint32_t y = 0; y < side; ++y)
            TIFFWriteScanline(t, row.data(), y, 0);
        TIFFClose(t);
        return path;
    }
    // A PSB (named .psd: the file table has no .psb) of 40000 x 40000 RGB,
    // each row PackBits runs of 128 under its byte count.
    const uint32_t side = 40000;
    const tvkit::DeclaredFile f{"huge.psd", tvkit::DeclaredFormat::Psd, side, side, 1, tvkit::kEveryRow, true};
    return tvkit::write_declared(dir, f);
}

void BM_ListLegalHuge(benchmark::State& state)
{
    const tvkit::ScratchDir dir("tv_declared_bench");
    const std::string path = write_legal_huge(dir, state.range(0));
    double peak = 0;
    bool expected = true;
    for (auto _ : state) {
        double seconds = 0, mb = 0;
        expected = refused_saying(path, static_cast<double>(state.range(1)), "pixels", "is damaged", &seconds, &mb) &&
                   expected;
        state.SetIterationTime(seconds);
        peak = std::max(peak, mb);
    }
    state.SetLabel(std::to_string(std::filesystem::file_size(path) / 1000) + " KB file");
    state.counters["peak MB"] = peak;
    state.counters["toolarge"] = expected ? 1 : 0;
}
BENCHMARK(BM_ListLegalHuge)->Args({0, 0})->Args({0, 4000})->Args({1, 0})->Args({1, 4000})->Args({2, 0})->Args({2, 4000})
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ListHonestJpeg(benchmark::State& state)
{
    const tvkit::ScratchDir dir("tv_declared_bench");
    const bool big = state.range(0) == 0;
    const std::string path =
        dir.write("honest.jpg", big ? tvkit::encode_jpeg({20000, 20000, 3, tvkit::kJpegBaseline, 0, false})
                                    : tvkit::encode_jpeg({7952, 5304, 3, tvkit::kJpegProgressive, 0, false}));
    double listPeak = 0, decodePeak = 0;
    bool listed = true, decoded = true;
    for (auto _ : state) {
        double seconds = 0, mb = 0;
        listed = listing_in_child(path, true, &seconds, &mb) && listed;
        listPeak = std::max(listPeak, mb);
        double decodeSeconds = 0;
        decoded = tvbench::run_child(
                      [&] {
                          PhotoDescription d;
                          PhotoImage image;
                          return describe_photo(path, PhotoFormat::Jpeg, &d) == 1 &&
                                         decode_photo(path, d, PhotoPurpose::Preview, 1, &image) == 1
                                     ? 0
                                     : 1;
                      },
                      &decodeSeconds, &mb) &&
                  decoded;
        decodePeak = std::max(decodePeak, mb);
        state.SetIterationTime(seconds);
        state.counters["decode s"] = decodeSeconds;
    }
    state.SetLabel(std::to_string(std::filesystem::file_size(path) / 1000) + " KB file");
    state.counters["list peak MB"] = listPeak;
    state.counters["decode peak MB"] = decodePeak;
    state.counters["listed"] = listed ? 1 : 0;
    state.counters["decoded"] = decoded ? 1 : 0;
}
BENCHMARK(BM_ListHonestJpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// 24 megapixels (6000 x 4000) of RGB as a document's merged image: its left
// half levels that change every few pixels (runs in PackBits), its right half
// noise (copies).
std::vector<uint8_t> honest_psd_samples(int bits)
{
    const int w = 6000, h = 4000;
    std::vector<uint8_t> out(size_t{3} * w * h * static_cast<size_t>(bits / 8));
    uint32_t noise = 12345;
    size_t at = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                noise = noise * 1664525u + 1013904223u;
                const auto level = static_cast<uint8_t>(x < w / 2 ? (x / 6) * 2 + y / 4 + c * 40 : noise >> 24);
                if (bits == 8) {
                    out[at++] = level;
                    continue;
                }
                // The low byte as the level's: runs stay runs at 16 bits.
                const auto v = static_cast<uint16_t>(level << 8 | (x < w / 2 ? level : noise >> 16 & 0xFF));
                std::memcpy(&out[at], &v, 2);
                at += 2;
            }
    return out;
}

// FNV-1a of the bytes: the same pixels give the same figure before and
// after a change of the decoder.
uint64_t pixel_hash(const uint8_t* p, size_t n)
{
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Decodes an honest 24-megapixel document as Next does (decode_photo for the
// preview, 8 bits) and as Process does (decode_photo_into a slot of the
// document's depth), each in a child of its own: arguments compression (0
// raw, 1 PackBits), bits (8, 16) and PSB (1) or PSD (0). The label gives
// the pixels' hashes, which must not change with the decoder.
void BM_DecodeHonestPsd(benchmark::State& state)
{
    const auto compression = static_cast<uint16_t>(state.range(0));
    const auto bits = static_cast<int>(state.range(1));
    const bool psb = state.range(2) != 0;
    const tvkit::ScratchDir dir("tv_declared_bench");
    const tvkit::PsdLayout layout{6000, 4000, bits, compression, psb};
    const std::string path = tvkit::write_psd_photo(dir, "honest.psd", layout, honest_psd_samples(bits));
    PhotoDescription d;
    if (describe_photo(path, PhotoFormat::Psd, &d) != 1) {
        state.SkipWithError("not described");
        return;
    }
    // The hashes travel from the children through pipes of their own.
    uint64_t hashes[2] = {0, 0};
    double previewPeak = 0, slotPeak = 0, previewSeconds = 0, slotSeconds = 0, slotTotal = 0;
    bool decoded = true;
    for (auto _ : state) {
        int fds[2][2];
        if (pipe(fds[0]) != 0 || pipe(fds[1]) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        double mb = 0;
        decoded = tvbench::run_child(
                      [&] {
                          PhotoImage image;
                          if (decode_photo(path, d, PhotoPurpose::Preview, 1, &image) != 1)
                              return 1;
                          const uint64_t h = pixel_hash(image.pixels.data(), image.pixels.size());
                          return write(fds[0][1], &h, sizeof h) == sizeof h ? 0 : 1;
                      },
                      &previewSeconds, &mb) &&
                  decoded;
        previewPeak = std::max(previewPeak, mb);
        decoded = tvbench::run_child(
                      [&] {
                          std::vector<uint8_t> stack = photo_stack_buffer(1, 6000, 4000, 3, bits);
                          if (decode_photo_into(path, d, PhotoPurpose::FullResolution, 1,
                                                {stack.data(), 6000, 4000, 3, bits}) != 1)
                              return 1;
                          const uint64_t h = pixel_hash(stack.data(), stack.size());
                          return write(fds[1][1], &h, sizeof h) == sizeof h ? 0 : 1;
                      },
                      &slotSeconds, &mb) &&
                  decoded;
        slotPeak = std::max(slotPeak, mb);
        slotTotal += slotSeconds;
        for (int k = 0; k < 2; ++k) {
            if (read(fds[k][0], &hashes[k], sizeof hashes[k]) != sizeof hashes[k])
                decoded = false;
            close(fds[k][0]);
            close(fds[k][1]);
        }
        state.SetIterationTime(previewSeconds);
    }
    char label[96];
    std::snprintf(label, sizeof label, "%zu KB, preview %016llx, slot %016llx", std::filesystem::file_size(path) / 1000,
                  static_cast<unsigned long long>(hashes[0]), static_cast<unsigned long long>(hashes[1]));
    state.SetLabel(label);
    state.counters["slot s"] = slotTotal / static_cast<double>(state.iterations());
    state.counters["preview peak MB"] = previewPeak;
    state.counters["slot peak MB"] = slotPeak;
    state.counters["decoded"] = decoded ? 1 : 0;
}
BENCHMARK(BM_DecodeHonestPsd)
    ->Args({0, 8, 0})->Args({1, 8, 0})->Args({0, 16, 0})->Args({1, 16, 0})->Args({1, 8, 1})->Args({1, 16, 1})
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ListMostScans(benchmark::State& state)
{
    const tvkit::ScratchDir dir("tv_declared_bench");
    list_each_iteration(state, dir.write("scans.jpg", tvkit::grey_jpeg_of_scans(8000, 8000, kMaxJpegScans)), true);
}
BENCHMARK(BM_ListMostScans)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ListTooManyScans(benchmark::State& state)
{
    const tvkit::ScratchDir dir("tv_declared_bench");
    const auto scans = static_cast<int>(state.range(0));
    const std::string path = dir.write("scans.jpg", tvkit::grey_jpeg_of_scans(8000, 8000, scans));
    double peak = 0;
    bool expected = true;
    for (auto _ : state) {
        double seconds = 0, mb = 0;
        expected = refused_saying(path, 0, "scans", "is damaged", &seconds, &mb) && expected;
        state.SetIterationTime(seconds);
        peak = std::max(peak, mb);
    }
    state.SetLabel(std::to_string(std::filesystem::file_size(path) / 1000) + " KB file");
    state.counters["peak MB"] = peak;
    state.counters["scans"] = scans;
    state.counters["named"] = expected ? 1 : 0;
}
BENCHMARK(BM_ListTooManyScans)->Arg(kMaxJpegScans + 1)->Arg(128)->Unit(benchmark::kMillisecond)->UseManualTime()
    ->Iterations(1);

} // namespace
