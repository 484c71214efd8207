// Reads files as the RAW fuzz targets read them (fuzz_raw_identify,
// fuzz_dng, fuzz_photo), through this build's RAW reader, and fails when
// the reader's system-call filter ended a reader.
//
//   raw_reader_roads FILE_OR_FOLDER...
//
// The fuzz build gives its readers a filter that allows nearly everything
// (a sanitizer's report needs it, raw_reader_confine.h), so the fuzz
// targets never meet a plain build's: a road of LibRaw's, or of ours, that
// needs a call the plain filter does not allow would end only the
// readers of the program the user runs. CI runs the fuzz targets' seeds
// and the corpora they grew through this program of the plain build.
//
// Each file (folders are read whole, recursively) is named as the fuzz
// targets name their input (tvfuzz::raw_extension) when it is no larger
// than theirs, and read as it is otherwise; then described, its preview
// read, and, when its size is one a fuzz target develops (or it is a real
// photo of up to 64 megapixels), developed on every conversion type and
// with 8-bit rows (a real photo on the first four only). Each file's roads and the filter's endings are
// printed; the exit status is 1 when the filter ended any reader or a
// reader said it was not confined, 2 for a file or folder that cannot be
// read.
#include "imageio/imageio.h"

#include "fuzz/fuzz_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace tv;
namespace fs = std::filesystem;

namespace {

// Past the fuzz targets' 256 K pixels only real photos are developed, up to this.
constexpr int64_t kMostPixels = int64_t{64} << 20;

struct Tally {
    int files = 0;
    int calls = 0;
    int ended = 0; // by the filter, or not confined
};

// One road: its code, and whether the filter ended its reader.
void judge(Tally* tally, const std::string& name, const char* road, int code, uint64_t endedBefore)
{
    ++tally->calls;
    const bool filter = raw_reader_filter_endings() > endedBefore;
    if (!filter && code != kRawReaderNotConfined)
        return;
    ++tally->ended;
    std::printf("FILTER %s: %s: %s (code %d)\n", name.c_str(), road,
                filter ? "the reader was ended by its system-call filter" : "the reader was not confined", code);
}

void read_one(const fs::path& file, Tally* tally)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string name = file.string();
    // The fuzz targets' name for their own inputs; a real photo keeps its own.
    const char* path = tvfuzz::put_raw(bytes.data(), bytes.size());
    const std::string read = path ? path : name;
    ++tally->files;

    uint64_t before = raw_reader_filter_endings();
    RawInfo info{};
    RawColorInfo color{};
    color.words[0] = static_cast<float>(bytes.size() % 4);
    RawFileFacts facts;
    const int described = read_raw_description(read, &color, &info, &facts);
    judge(tally, name, "description", described, before);

    before = raw_reader_filter_endings();
    RawPreviewImage preview;
    judge(tally, name, "preview", read_raw_preview(read, &preview), before);

    const int64_t w = info.words[RawInfo::kWidth], h = info.words[RawInfo::kHeight];
    const int64_t sw = info.words[RawInfo::kSensorWidth], sh = info.words[RawInfo::kSensorHeight];
    const int64_t pixels = std::max(w * h, std::max<int64_t>(sw, 0) * std::max<int64_t>(sh, 0));
    const bool developed = path ? tvfuzz::plausible_size(w, h) : (w > 0 && h > 0 && pixels <= kMostPixels);
    if (described < 0 || !developed)
        return;
    // Every conversion type (raw_develop.h): PPG, AHD, half size, 8-bit
    // rows in the other channel order, linear, small 8-bit, bilinear;
    // highlights recovered, in another colour space. A real photo takes
    // the first four, which hold both interpolations (ours and LibRaw's
    // OpenMP loops): a development of the test data's takes 0.5-1 s in a
    // plain build, several in a sanitizer's.
    struct Development {
        RawConversionOptions options;
        int rowBits;
    };
    const Development kDevelopments[] = {{{0, 0, 0, 0}, 16},  {{12, 0, 0, 0}, 16}, {{22, 1, 0, 0}, 16},
                                         {{0, 0, 0, 0}, 8},   {{1, 1, 0, 0}, 16},  {{2, 0, 0, 0}, 16},
                                         {{10, 2, 0, 0}, 16}, {{0, 2, 5000, 1}, 16}};
    const size_t developments = path ? std::size(kDevelopments) : 4;
    for (size_t k = 0; k < developments; ++k) {
        const Development& d = kDevelopments[k];
        RawInfo developInfo = info;
        RawRows rows;
        before = raw_reader_filter_endings();
        const int code = read_raw_development(read, d.options, &developInfo, d.rowBits == 8 ? 1 : 0, &rows, d.rowBits);
        const std::string road = "development of type " + std::to_string(d.options.conversion_type) + ", " +
                                 std::to_string(d.rowBits) + "-bit rows";
        judge(tally, name, road.c_str(), code, before);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: raw_reader_roads FILE_OR_FOLDER...\n");
        return 2;
    }
    // A line at a time: the readers' own lines on standard error go to the
    // same log in CI, and must not cut a FILTER line in two.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Tally tally;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        const fs::path given(argv[i]);
        if (fs::is_regular_file(given, ec)) {
            read_one(given, &tally);
            continue;
        }
        if (!fs::is_directory(given, ec)) {
            std::fprintf(stderr, "raw_reader_roads: %s is neither a file nor a folder\n", argv[i]);
            return 2;
        }
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(given, ec))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files)
            read_one(f, &tally);
    }
    std::printf("raw_reader_roads: %d files, %d reader calls, %d ended by the filter or not confined\n", tally.files,
                tally.calls, tally.ended);
    return tally.ended == 0 ? 0 : 1;
}
