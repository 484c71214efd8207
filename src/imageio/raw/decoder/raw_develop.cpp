#include "imageio/raw/raw_develop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/raw/decoder/dng_lib.h"
#include "imageio/raw/raw_info.h"
#include "imageio/raw/decoder/zq_libraw.h"

namespace tv {

namespace {

void compute_gamma_lut(uint16_t* curve, bool linear, bool d2x)
{
    // The D2X's data peak at 64000, not at full scale.
    const float s = d2x ? 1.5625e-05f : 1.5259022e-05f;
    for (int i = 0; i < 65536; ++i) {
        const double x = double(float(i) * s);
        double y;
        if (linear)
            y = x;
        else if (x <= 0.018)
            y = 4.5 * x;
        else
            y = 1.099 * std::pow(x, 0.45) - 0.099;
        const double v = y * 65536.0;
        curve[i] = v >= 65535.0 ? uint16_t(65535) : v <= 0.0 ? uint16_t(0) : uint16_t(v);
    }
}

// The four curves (linear or not, D2X or not), each computed on its first
// use and kept for the process (128 kB each): a pow per entry cost about
// 2 ms on every development and every DNG conversion.
const uint16_t* gamma_table(int conversion_type, const char* model)
{
    static uint16_t tables[4][65536];
    static std::once_flag built[4];
    const bool linear = conversion_type == 1;
    const bool d2x = model && std::strcmp(model, "D2X") == 0;
    const int k = (linear ? 1 : 0) | (d2x ? 2 : 0);
    std::call_once(built[k], [&] { compute_gamma_lut(tables[k], linear, d2x); });
    return tables[k];
}

} // namespace

void raw_gamma_lut(uint16_t* curve, int conversion_type, const char* model)
{
    if (!curve)
        return;
    std::memcpy(curve, gamma_table(conversion_type, model), 65536 * sizeof(uint16_t));
}

namespace {

struct CurveRowsArgs {
    ParallelForArgs header;
    const uint16_t (*image)[4];
    const uint16_t* curve;
    uint16_t* out;
    uint8_t* outHigh; // instead of out: the high byte of each sample
    int64_t developed_width, width, row_len;
    int c0, c2;
};

// Rows [start, end) of the output through the curve, into `out`: 16-bit
// samples, or (Shift 8) their high bytes.
template <typename Sample, int Shift>
void curve_rows_into(const CurveRowsArgs& a, Sample* out)
{
    for (int64_t r = a.header.start; r < a.header.end; ++r) {
        Sample* d = out + size_t(r) * size_t(a.row_len);
        const uint16_t(*src)[4] = a.image + size_t(r) * size_t(a.developed_width);
        for (int64_t x = 0; x < a.width; ++x) {
            d[3 * x] = Sample(a.curve[src[x][a.c0]] >> Shift);
            d[3 * x + 1] = Sample(a.curve[src[x][1]] >> Shift);
            d[3 * x + 2] = Sample(a.curve[src[x][a.c2]] >> Shift);
        }
    }
}

// Rows [start, end) of the output through the curve; rows are disjoint.
void* curve_rows(void* p)
{
    const auto* a = static_cast<const CurveRowsArgs*>(p);
    if (a->outHigh)
        curve_rows_into<uint8_t, 8>(*a, a->outHigh);
    else
        curve_rows_into<uint16_t, 0>(*a, a->out);
    return nullptr;
}

} // namespace

namespace {

// Rows a band of the output stage writes before the image rows it read are
// given back, so the photo's memory shrinks as its output grows. 512 rows of
// a 3504-pixel photo read 14.4 MB and write 10.8 MB: the image and the first
// band (75 MB for the 8-megapixel CR2) stay below the development's own peak
// (LibRaw's data and image, 80 MB). Every band waits for its slowest thread
// and gives its pages back at once; with 128-row bands (19 for the CR2 in
// place of 5) the stage took 274-448 ms instead of 106-133 ms on the loaded
// test machine.
constexpr int64_t kOutputBandRows = 512;

// Gives the whole pages in [from, to) back to the system and returns where
// the next call starts: the page that holds `to` is given back by a later
// call, once all of it has been read.
uint8_t* give_back_pages(uint8_t* from, uint8_t* to)
{
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
    const uintptr_t a = (uintptr_t(from) + page - 1) & ~(page - 1);
    const uintptr_t b = uintptr_t(to) & ~(page - 1);
    if (b <= a)
        return from;
    madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
    return reinterpret_cast<uint8_t*>(b);
}

} // namespace

int raw_output_stage(const uint16_t (*image)[4], int wd, int hd, const RawConversionOptions* options,
                     RawInfo* info, int stride, int order, const char* model, void* out)
{
    RawOutputTarget target;
    target.buffer = out;
    // The image is only read when nothing is given back.
    return raw_output_stage(const_cast<uint16_t(*)[4]>(image), wd, hd, options, info, stride, order, model, target);
}

int raw_output_stage(uint16_t (*image)[4], int wd, int hd, const RawConversionOptions* options, RawInfo* info,
                     int stride, int order, const char* model, const RawOutputTarget& target)
{
    const int type = options->conversion_type;
    // Size fitting to the caller's capacity P (pixels): the buffer holds
    // max(sensor size, delivered size) pixels of 8 bytes.
    const int64_t ws = info->words[RawInfo::kSensorWidth], hs = info->words[RawInfo::kSensorHeight];
    const int64_t p = std::max(ws * hs, int64_t(info->words[RawInfo::kWidth]) * info->words[RawInfo::kHeight]);
    int64_t w = wd, h = hd;
    const int64_t dev = int64_t(wd) * hd;
    if (3 * dev > 8 * p || (dev != p && (ws < wd || hs < hd))) {
        if (ws > wd && hs < hd) {
            if (dev > p)
                h = std::min<int64_t>(hd, wd > 0 ? p / wd : 0);
        } else if (ws < wd && hs > hd) {
            if (dev > p)
                w = std::min<int64_t>(wd, hd > 0 ? p / hd : 0);
        } else {
            w = ws;
            h = hs;
        }
        // Reads stay inside the developed image whatever the record said.
        w = std::clamp<int64_t>(w, 0, wd);
        h = std::clamp<int64_t>(h, 0, hd);
        std::fprintf(stderr, " resetting rawProcessor->imgdata.sizes to %d x %d\n", int(w), int(h));
    }
    info->words[RawInfo::kWidth] = int32_t(w);
    info->words[RawInfo::kHeight] = int32_t(h);

    const uint16_t* curve = gamma_table(type, model);
    const int c0 = order ? 2 : 0, c2 = order ? 0 : 2;

    if (type == 2) {
        int32_t tw = info->words[RawInfo::kSamplesPerPixel], th = info->words[RawInfo::kBitsPerSample];
        if (tw > w)
            info->words[RawInfo::kSamplesPerPixel] = tw = int32_t(w);
        if (th > h)
            info->words[RawInfo::kBitsPerSample] = th = int32_t(h);
        if (th <= 0 || tw <= 0)
            return th > 0 ? th : 0;
        auto* dst = static_cast<uint8_t*>(target.buffer);
        if (target.grown) {
            try {
                target.grown->resize(size_t(tw) * size_t(th) * 3);
            } catch (const std::exception&) {
                return -4;
            }
            dst = target.grown->data();
        } else if (target.reserve) {
            dst = target.reserve(target.reserveContext, size_t(tw) * size_t(th) * 3);
            if (!dst)
                return -4;
        }
        const float sx = float(w) / float(tw), sy = float(h) / float(th);
        for (int32_t i = 0; i < th; ++i) {
            const int64_t sr = std::min<int64_t>(int64_t(float(i) * sy), h - 1);
            for (int32_t j = 0; j < tw; ++j) {
                const int64_t sc = std::min<int64_t>(int64_t(float(j) * sx), w - 1);
                const uint16_t* px = image[size_t(sr) * size_t(wd) + size_t(sc)];
                *dst++ = uint8_t(curve[px[c0]] >> 8);
                *dst++ = uint8_t(curve[px[1]] >> 8);
                *dst++ = uint8_t(curve[px[c2]] >> 8);
            }
        }
        return th;
    }

    int64_t row_len;
    if (stride == -4) {
        row_len = (3 * w + 3) / 4 * 4;
        if (row_len * h <= 8 * p)
            info->words[RawInfo::kSensorWidth] = int32_t(row_len);
        else
            row_len = 3 * w;
    } else {
        row_len = std::max<int64_t>(stride, 3 * w);
    }
    CurveRowsArgs args{};
    args.image = image;
    args.curve = curve;
    args.developed_width = wd;
    args.width = w;
    args.row_len = row_len;
    args.c0 = c0;
    args.c2 = c2;
    if (target.grown) {
        try {
            // Room for every row at once (no page is touched yet), so
            // growing never moves the rows already written.
            target.grown->clear();
            target.grown->reserve(size_t(h) * size_t(row_len) * 2);
        } catch (const std::exception&) {
            return -4;
        }
        advise_huge_pages(target.grown->data(), size_t(h) * size_t(row_len) * 2);
    } else if (target.reserve) {
        const size_t sampleBytes = target.highBytes ? 1 : 2;
        uint8_t* room = target.reserve(target.reserveContext, size_t(h) * size_t(row_len) * sampleBytes);
        if (!room)
            return -4;
        if (target.highBytes)
            args.outHigh = room;
        else
            args.out = reinterpret_cast<uint16_t*>(room);
    }
    auto* imageBytes = reinterpret_cast<uint8_t*>(image);
    uint8_t* givenBackTo = imageBytes;
    for (int64_t r0 = 0; r0 < h; r0 += kOutputBandRows) {
        const int64_t r1 = std::min(h, r0 + kOutputBandRows);
        if (target.grown) {
            // Written next, so the fill is of pages being touched anyway.
            target.grown->resize(size_t(r1) * size_t(row_len) * 2);
            args.out = reinterpret_cast<uint16_t*>(target.grown->data());
        } else if (!target.reserve) {
            args.out = static_cast<uint16_t*>(target.buffer);
        }
        const int threads = engine_thread_count(engine_processor_count(), r1 - r0, w);
        if (threads < 2) {
            args.header.start = int32_t(r0);
            args.header.end = int32_t(r1);
            curve_rows(&args);
        } else {
            parallel_for(int(r0), int(r1), threads, curve_rows, &args, sizeof args);
        }
        if (target.giveBackImage) {
            givenBackTo = give_back_pages(givenBackTo, imageBytes + size_t(r1) * size_t(wd) * 8);
        }
    }
    return int(h);
}

void set_development_params(const RawConversionOptions& options, libraw_output_params_t* params)
{
    const int type = options.conversion_type;
    params->half_size = 0;
    switch (type) {
    case 2:
    case 22:
        params->half_size = 1;
        params->user_qual = 0;
        break;
    case 10: params->user_qual = 0; break;
    case 12: params->user_qual = 3; break;
    default: params->user_qual = 2; break;
    }
    if (options.highlight_recovery == 1 && type != 2 && type != 22)
        params->highlight = 100;
    if (options.output_color >= 0 && options.output_color <= 2)
        params->output_color = options.output_color == 2 ? 4 : options.output_color + 1;
    params->use_camera_wb = 1;
}

namespace {

// The code of a development whose processing threw LibRaw's exception:
// ZQLibRaw::dcraw_process answers minus its value (-1 to -11), which the
// program would read as its own codes (-1 cannot open, -2 a layout it cannot
// read, -3 damage, -4 out of memory). The codes LibRaw's own processing
// gives them instead: its allocation failing against the reader's limit is
// out of memory (the test CR2 in 70 MB answered -1, "damaged"), damaged data
// is damage.
int exception_code(LibRaw_exceptions e)
{
    switch (e) {
    case LIBRAW_EXCEPTION_ALLOC:
    case LIBRAW_EXCEPTION_MEMPOOL: return LIBRAW_UNSUFFICIENT_MEMORY;
    case LIBRAW_EXCEPTION_DECODE_RAW:
    case LIBRAW_EXCEPTION_DECODE_JPEG:
    case LIBRAW_EXCEPTION_DECODE_JPEG2000:
    case LIBRAW_EXCEPTION_IO_EOF:
    case LIBRAW_EXCEPTION_IO_CORRUPT:
    case LIBRAW_EXCEPTION_IO_BADFILE:
    case LIBRAW_EXCEPTION_BAD_CROP: return -3;
    case LIBRAW_EXCEPTION_TOOBIG: return LIBRAW_TOO_BIG;
    case LIBRAW_EXCEPTION_CANCELLED_BY_CALLBACK: return LIBRAW_CANCELLED_BY_CALLBACK;
    default: return LIBRAW_UNSPECIFIED_ERROR;
    }
}

} // namespace

int libraw_develop_into(const char* path, const RawConversionOptions* options, RawInfo* info, int stride, int order,
                        RawOutputTarget target)
{
    // The object the description identified, when it is still waiting;
    // otherwise the file is opened and identified here.
    std::unique_ptr<ZQLibRaw> raw = take_identified(path);
    int r = LIBRAW_SUCCESS;
    if (!raw) {
        raw.reset(new (std::nothrow) ZQLibRaw);
        if (!raw)
            return -4;
        r = raw->open_scanned(path, nullptr);
    }
    if (r != LIBRAW_SUCCESS) {
        std::fprintf(stderr, "Error loading RAW: %s\n", raw_opening_refusal(r));
        return r;
    }
    r = raw->unpack_checked();
    if (r != LIBRAW_SUCCESS) {
        if (r == -3)
            std::fprintf(stderr, "Error unpacking RAW: %s\n", "the image data are missing or damaged");
        else
            std::fprintf(stderr, "Error unpacking RAW: %s\n", LibRaw::strerror(r));
        return r;
    }

    auto& params = raw->imgdata.params;
    set_development_params(*options, &params);

    const int t = options->temperature;
    if (t >= 1 && t <= 50000) {
        float mul[4] = {params.user_mul[0], params.user_mul[1], params.user_mul[2], params.user_mul[3]};
        if (raw->temperature_multipliers(t, mul)) {
            std::memcpy(params.user_mul, mul, sizeof mul);
            params.use_camera_wb = 0;
        }
    }

    raw->set_threads(engine_processor_count());
    r = raw->dcraw_process(info);
    if (r != 0) {
        raw->recycle();
        if (raw->process_exception() != LIBRAW_EXCEPTION_NONE)
            return exception_code(raw->process_exception());
        return r < 0 ? r : -r;
    }
    const auto& s = raw->imgdata.sizes;
    if (!raw->imgdata.image)
        return -3;
    // Only the developed image is read from here on.
    raw->release_raw_data();
    target.giveBackImage = true;
    // The model text is this object's own: the curve never depends on which
    // photo some other call described last.
    const int rows = raw_output_stage(raw->imgdata.image, s.width, s.height, options, info, stride, order,
                                      raw->imgdata.idata.model, target);
    raw->recycle();
    return rows;
}

namespace {

// Our DNG layer's answer for a DNG that LibRaw refused with librawCode (0:
// LibRaw was not asked). Where our layer does not read the layout (-2, a
// colour filter array) or libtiff cannot open the file at all (-1), LibRaw's
// refusal stands, as it does under a camera's name, where our layer is not
// asked: a DNG LibRaw found damaged is damaged, and one whose development ran
// out of memory ran out of memory (a 48-megapixel colour filter DNG
// developed in 200 MB was called a kind of image the program cannot read; a
// colour filter DNG without its strip offsets, whose data LibRaw's decoder
// never wrote, was damaged as .cr2 and could not be opened as .dng).
int dng_answer_after_libraw(int dngCode, int librawCode)
{
    return (dngCode == -1 || dngCode == -2) && librawCode < 0 ? librawCode : dngCode;
}

} // namespace

int libraw_develop(int /*threads*/, const char* path, const RawConversionOptions* options, RawInfo* info,
                   int stride, int order, void* out)
{
    if (!path || !options || !info || !out)
        return -1;
    RawOutputTarget target;
    target.buffer = out;
    return libraw_develop_into(path, options, info, stride, order, target);
}

int develop_raw(int threads, const char* path, const RawConversionOptions* options, RawInfo* info, int stride,
                int order, void* out)
{
    if (!path || !options || !info || !out)
        return -1;
    if (!raw_dng_road(path, raw_file_content(path)))
        return libraw_develop(threads, path, options, info, stride, order, out);
    // For type 2, word 3 is the target height, not the float marker: ask the
    // file whether it holds floating-point data.
    const bool is_float = options->conversion_type == 2 ? dng_probe(path) == 2
                                                        : info->words[RawInfo::kBitsPerSample] == 32;
    int r = 0;
    const bool librawFirst = !is_float && info->words[RawInfo::kDevelopmentHint] != 0;
    if (librawFirst) {
        r = libraw_develop(threads, path, options, info, stride, order, out);
        if (r >= 0)
            return r;
    }
    RawOutputTarget target;
    target.buffer = out;
    const DngLossyTiles lossy = librawFirst ? DngLossyTiles::Refused : DngLossyTiles::ThroughLibRaw;
    return dng_answer_after_libraw(dng_convert_into(path, options, info, stride, order, target, lossy), r);
}

int develop_raw_rows(const char* path, const RawConversionOptions* options, RawInfo* info, int order,
                     std::vector<uint8_t>* out)
{
    if (!path || !options || !info || !out)
        return -1;
    out->clear();
    RawOutputTarget target;
    target.grown = out;
    const int rows = develop_raw_into(path, options, info, order, target);
    if (rows <= 0)
        out->clear();
    return rows;
}

int develop_raw_into(const char* path, const RawConversionOptions* options, RawInfo* info, int order,
                     const RawOutputTarget& into)
{
    if (!path || !options || !info || (!into.grown && !into.reserve))
        return -1;
    int rows = -1, librawRows = 0;
    const bool dng = raw_dng_road(path, raw_file_content(path));
    const bool is_float = dng && (options->conversion_type == 2 ? dng_probe(path) == 2
                                                                 : info->words[RawInfo::kBitsPerSample] == 32);
    const bool librawFirst = !dng || (!is_float && info->words[RawInfo::kDevelopmentHint] != 0);
    if (librawFirst) {
        RawOutputTarget target = into;
        target.giveBackImage = false;
        rows = librawRows = libraw_develop_into(path, options, info, 0, order, target);
    }
    if (dng && rows < 0) {
        // Nothing is reserved for the rows before our own DNG layer has held
        // the file's data to the size it declares: a buffer of the capacity
        // rule reserved first (3.2 GB zero-filled for a 10 KB file declaring
        // 20000 x 20000 pixels) was the peak of every refused file.
        RawOutputTarget target = into;
        target.giveBackImage = true;
        const DngLossyTiles lossy = librawFirst ? DngLossyTiles::Refused : DngLossyTiles::ThroughLibRaw;
        rows = dng_answer_after_libraw(dng_convert_into(path, options, info, 0, order, target, lossy), librawRows);
    }
    return rows;
}

} // namespace tv
