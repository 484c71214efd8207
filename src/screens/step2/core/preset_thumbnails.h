// The preset thumbnails of Step 2 without widgets: which factory presets
// are shown, the working size the preview data is decimated to, the
// decimation itself (downsize_thumb), one render, the run over all shown
// presets, and the layout of the thumbnail column.
//
// The run (run_preset_thumbnails) is the body of one job per Step 2 window
// (start_preset_thumbnails), on the window's runner. It owns what it reads: the
// preview HDR and photos are shared, immutable buffers it co-owns, the
// presets are its own copies, and every render gets a fresh copy of the
// decimated source and its own settings block, output and work memory
// (the renderers may write into their source and settings), so it may run
// beside the live preview of the same photos. It never touches widgets: it
// hands each image to a sink (the window hands it on to the main thread)
// and ends with an end call.
//
// Stopping and the counter: a ThumbnailRunState is shared by the window and
// the job. Its counter is kThumbRunCounterStep while a run is on and 0
// after; it is atomic because other threads read it while the job writes
// it. Setting stop (on a close request, Process or the window going) makes
// the run skip every thumbnail not yet begun; the job still ends the normal
// way (counter back to 0, then the end call on the main thread, which a
// runner whose window is gone drops).
//
// Return codes as the engine's: 1 or a count for success, -1 bad argument,
// -4 out of memory, -5 sizes that do not match.
#pragma once

#include "app/common/background_work.h"
#include "app/common/list_layout.h"
#include "screens/step2/core/presets.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tv {

// A preset shown as a thumbnail: its name, method and settings block.
struct PresetThumbRecord {
    std::string name;
    int method = 0;
    MethodParams params{};
    std::vector<std::string> categories;

    bool inCategory(std::string_view category) const;
};

// The factory presets shown for this many photos, in list order: fusion
// presets only with two photos or more, no method above 10 (the interior
// fusion is not shown), no preset whose settings file is missing.
std::vector<PresetThumbRecord> shown_factory_presets(int photoCount, const PresetResourceLoader& loader);

// The working size of a preview of w x h: the smallest member of the
// halving chain (each side to ceil(side / 2), only while both are at least
// 4, at most trunc(log2((w + h) / 2)) times) whose width + height is still
// at least 400 and whose sides are still at least kEnhancerMinSide; the
// preview size itself when its first halving is not. 1824 x 1216 -> 456 x
// 304; 500 x 375 -> 250 x 188; 879 x 10 -> 879 x 10.
Size thumb_working_size(int32_t w, int32_t h);

// Long side 120: (120, h x 120 / w) for a landscape, else (w x 120 / h,
// 120), truncated (the size some fusion codes would render at).
Size thumb_long_side_120(int32_t w, int32_t h);

// Decimation by 2^k without averaging: the destination takes the first
// pixel of every 2^k x 2^k block, k being the number of halvings (each side
// to ceil(side / 2), while the height is above 3, at most trunc(log2((w +
// h) / 2))) that bring the width to the destination width or below.
//  sampleType 1 a bit plane, rows packed most significant bit first (set
//    bits are set, so clear the destination); 8 bytes (samples 0, (spp-1)/2
//    and spp-1 of each pixel); 16 unsigned shorts (flag 1: their high bytes
//    into an 8-bit destination); 32 RgbePlanarRows (rows of four planes of
//    width bytes; srcRow is not read); any other type: nothing, returns 0.
//  srcRow source row length in samples (bytes for type 1); destination rows
//    are spp x dstW samples (ceil(dstW / 8) bytes for type 1, 4 x dstW
//    bytes for type 32).
// Returns the rows written (dstH); -1 a size below 5 or a null buffer; -5
// when the halved size is not the destination size (nothing written).
int downsize_thumb(int sampleType, int32_t srcW, int32_t srcH, int32_t spp, int32_t srcRow, int32_t dstW,
                   int32_t dstH, int flag, const uint8_t* src, uint8_t* dst);

// What a run renders from: the preview buffers of W x H, shared with the
// window (never written). hdr: RgbePlanarRows W x H; photos: photoCount
// photos of W x H x spp 8-bit samples, one after another (may be empty
// with one photo).
struct ThumbnailSource {
    int32_t width = 0;
    int32_t height = 0;
    int32_t spp = 3;
    int32_t photoCount = 1;
    std::shared_ptr<const std::vector<uint8_t>> hdr;
    std::shared_ptr<const std::vector<uint8_t>> photos;
    int32_t threads = 1; // renders side by side, 1 to 32
    // The photo's full size: every thumbnail is rendered as a size of it,
    // as its previews and its full-size render are (optimParam::photo).
    PhotoSize photo;
};

// The source decimated to the working size, made once per run.
struct DecimatedSource {
    Size size;
    int32_t spp = 3;
    int32_t photoCount = 1;
    std::vector<uint8_t> hdr;    // RgbePlanarRows of size
    std::vector<uint8_t> photos; // photoCount x w x h x spp; empty with one photo
    PhotoSize photo;             // the source's
};

// Decimates the HDR (and with two photos or more the photos) to the working
// size. Returns 1; -1 a source shorter than its sizes say; -4 out of memory.
int decimate_thumbnail_source(const ThumbnailSource& source, DecimatedSource* out);

// One thumbnail: w x h x spp 8-bit samples.
struct ThumbnailImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t spp = 3;
    std::vector<uint8_t> pixels;
};

// Renders one preset through tone_map_by_method: methods 1 to 4 from a copy
// of the decimated HDR told the photo's size, 10 and 15 from a copy of the
// decimated photos (no ghost plane). The settings block is copied. Returns the engine's result
// (above 0 with *image filled) or its negative code; -1 for a method this
// column does not render.
int render_preset_thumbnail(const DecimatedSource& source, int method, const MethodParams& params, int32_t threads,
                            ThumbnailImage* image);

inline constexpr int kThumbRunCounterStep = 10;

// Shared by the window and its thumbnail thread.
struct ThumbnailRunState {
    std::atomic<int> counter{0};   // kThumbRunCounterStep while a run is on
    std::atomic<bool> stop{false}; // skip what is not yet begun

    // Blocks until no run is on. Never call it where the run may be waiting
    // for the caller (the run of start_preset_thumbnails waits for nobody).
    void waitIdle();
    void endRun(); // the run's own end: counter down, waiters woken

private:
    std::mutex mutex_;
    std::condition_variable idle_;
};

// Called on the run's thread with the record's index and its image.
using ThumbnailSink = std::function<void(size_t index, ThumbnailImage&& image)>;

// The run: decimates the source, renders the tone-mapping presets (methods
// 1 to 4), then, with two photos or more, the fusion presets, checking the
// stop flag before each. The renders run side by side on up to
// source.threads threads (one thread each, taken in that order); the sink
// is called by one of them at a time, so it needs no lock of its own, and
// each image is the same whatever the thread count. Returns the number of
// thumbnails handed to the sink; -4 when the source could not be decimated
// (nothing rendered). Does not touch the counter.
int run_preset_thumbnails(const ThumbnailSource& source, const std::vector<PresetThumbRecord>& presets,
                          const ThumbnailRunState& state, const ThumbnailSink& sink);

// Starts the run as a job of `runner`: the counter grows by the step now;
// at the end of the job (also after a stop or a failure) the counter
// shrinks by the step, so that after waitIdle the sink is not called any
// more, and then onEnd runs as the job's done (the main thread). Returns
// false (nothing started, counter unchanged) while a run is on.
bool start_preset_thumbnails(BackgroundRunner& runner, ThumbnailSource source, std::vector<PresetThumbRecord> presets,
                             std::shared_ptr<ThumbnailRunState> state, ThumbnailSink sink,
                             std::function<void()> onEnd);

// ---- The column -----------------------------------------------------------

inline constexpr double kThumbColumnX = 6.0;
inline constexpr double kThumbDim = 120.0;
inline constexpr double kThumbLabelBand = 16.0;
inline constexpr double kThumbSpacing = 11.0;         // landscape and square previews
inline constexpr double kThumbSpacingPortrait = 10.0; // portrait previews

struct ThumbFrame {
    double x = 0, y = 0, width = 0, height = 0; // top-left origin, y downwards
};

struct ThumbColumnLayout {
    double boxHeight = 0;      // the thumbnail box's height after the layout
    double columnHeight = 0;   // (spacing + row) x count
    bool verticalScroller = false;
    std::vector<ThumbFrame> thumbs;
    std::vector<ThumbFrame> labels;
};

// Thumbnail size for a preview of w x h: landscape 120 wide and h x 120 / w
// high; otherwise 120 high and w x 120 / h x 1.2 wide. Rows are the
// thumbnail plus a 16-point label band; the column is centred in a box
// taller than it (with the offset rule of the layout), else the box grows
// to the column and the first row sits one spacing from the top. The
// scroller shows when the column is taller than the visible height.
ThumbColumnLayout thumb_column_layout(int32_t previewW, int32_t previewH, int count, double spacing,
                                      double boxHeight, double visibleHeight, double labelHeight);

} // namespace tv
