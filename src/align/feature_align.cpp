/*
 * Matches local features tile by tile between photos that are neighbours in brightness order and
 * turns the matches into one transform per photo. FeatureAligner::run lays the tile grid,
 * allocates scratch memory, orders the photos and then calls pass for pair 1, 2 and so on, in
 * ascending order because a pass leaves its darker photo's features to the next as the brighter
 * ones. On the perspective path, weak pairs keep their matches and are tried again from settled
 * pairs' transforms. Pair records are indexed by position in brightness order, the finished table
 * by photo number. The photos are warped only after the search has succeeded.
 */
#include "align/feature_align.h"

#include "align/affine_estimation.h"
#include "align/feature_detect.h"
#include "align/luminance.h"
#include "align/reglib.h"
#include "align/warp_crop.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace tv {

namespace {

constexpr int32_t kMaxTileSide = 1024;
constexpr int32_t kRemainderTile = 256;   // a remainder of more columns (rows) gets a tile of its own
constexpr int32_t kCentringGap = 16;      // a gap this wide or wider centres the grid
constexpr int32_t kTileMargin = 20;
constexpr int32_t kBorderCap = 40;        // features a tile hands its right and lower neighbours
constexpr int32_t kFewMatches = 20;       // fewer: the tile borrows its neighbours' lists
constexpr int32_t kNeighbourMinFeatures = 10;
constexpr float kRetryScore = 200.0f;     // a score above this asks for another attempt
constexpr float kPassesShare = 0.9f;      // of the progress, for the passes
// Compared exactly with ==. Where a lower score wins, this value has to be tested for first, since
// -1 would otherwise pass for the best score of all.
constexpr float kNoEstimate = -1.0f;
constexpr float kOutOfMemory = -4.0f;

// The score truncated toward zero, as the pair tests read it (NaN and
// values beyond int32 never come from the estimation; they read as none).
int32_t truncated(float score)
{
    // The test is negated so that a NaN, which fails both comparisons, also takes the -1 branch;
    // casting it or an out-of-range value to int32_t would be undefined. Truncation means -0.5
    // reads as 0 and counts as an estimate, while -1.7 reads as -1.
    if (!(score > -2147483648.0f && score < 2147483648.0f))
        return -1;
    return static_cast<int32_t>(score);
}

// Feature lists of one photo, a FeatureSet's room for every tile.
class TileLists {
public:
    bool allocate(size_t tiles, size_t capacity)
    {
        capacity_ = capacity;
        // Three integer columns per tile, one tile's columns next to each other, so that threads
        // filling different tiles never write to the same entries.
        ints_ = scratch_alloc<int32_t>(3 * tiles * capacity);
        descriptors_ = scratch_alloc<float>(tiles * capacity * static_cast<size_t>(kDescriptorLength));
        // Zeroed counts make a tile that is never filled read as an empty list. The border lists
        // rely on this, as their last tile gets no count.
        counts_ = scratch_alloc_zeroed<int32_t>(tiles);
        return ints_ && descriptors_ && counts_;
    }

    // A view into the tile's room, not a copy of the lists. With a capacity of 40, tile 2 has its
    // integer columns at entries 240, 280 and 320. The count is the one stored at the time of the
    // call, so detect_job takes the view for its pointers, fills it and sets the count afterwards.
    FeatureSet at(int32_t k) const
    {
        int32_t* base = ints_.get() + 3 * static_cast<size_t>(k) * capacity_;
        return FeatureSet{counts_[k], base, base + capacity_, base + 2 * capacity_,
                          descriptors_.get() + static_cast<size_t>(k) * capacity_ * kDescriptorLength};
    }

    void set_count(int32_t k, int32_t count) { counts_[k] = count; }

private:
    size_t capacity_ = 0;
    Scratch<int32_t> ints_;
    Scratch<float> descriptors_;
    Scratch<int32_t> counts_;
};

// Five MatchList columns in one block, `capacity` entries each.
class MatchColumns {
public:
    bool allocate(size_t capacity)
    {
        capacity_ = capacity;
        ints_ = scratch_alloc<int32_t>(4 * capacity);
        dist_ = scratch_alloc<float>(capacity);
        return ints_ && dist_;
    }

    // The columns from entry `at` on.
    MatchList from(size_t at) const
    {
        // Each column keeps its own stretch of `capacity_` entries and only the starting entry
        // moves, so the caller must see to it that `at` plus what it writes stays within the
        // capacity; beyond that, one column would run into the next.
        int32_t* base = ints_.get();
        return MatchList{base + at, base + capacity_ + at, base + 2 * capacity_ + at, base + 3 * capacity_ + at,
                         dist_.get() + at};
    }

    // Moves `count` entries from `source` to `target` (target <= source).
    void move(size_t source, size_t target, size_t count) const
    {
        if (source == target || count == 0)
            return;
        // memmove, because the two ranges overlap whenever the distance moved is shorter than
        // `count`.
        const MatchList s = from(source), t = from(target);
        std::memmove(t.x1, s.x1, count * sizeof(int32_t));
        std::memmove(t.y1, s.y1, count * sizeof(int32_t));
        std::memmove(t.x2, s.x2, count * sizeof(int32_t));
        std::memmove(t.y2, s.y2, count * sizeof(int32_t));
        std::memmove(t.dist, s.dist, count * sizeof(float));
    }

private:
    size_t capacity_ = 0;
    Scratch<int32_t> ints_;
    Scratch<float> dist_;
};

// Returns the number of matches written to `out` from its first entry, or a negative code. `out`
// needs room for `limit` entries, so a caller appending to a list passes what is left of it.
int32_t match_into(int32_t limit, int32_t maxShiftX, int32_t maxShiftY, const FeatureSet& a, const FeatureSet& b,
                   const MatchList& out)
{
    return match_features(limit, maxShiftX, maxShiftY, a.count, a.x, a.y, a.key, a.descriptor, b.count, b.x, b.y,
                          b.key, b.descriptor, out.x1, out.y1, out.x2, out.y2, out.dist);
}

// State of one search, meant for a single run call. Pair i joins the photos at positions i - 1 and
// i of the brightness order, so pairs count from 1 and record 0 belongs to no pair. A record whose
// x2 is set is still open for retries; one with a score and no x2 is settled and may serve as a
// seed. The photos are only read.
class FeatureAligner {
public:
    FeatureAligner(int32_t threads, int32_t maxShiftX, int32_t maxShiftY, int32_t perspective, const PhotoStack& stack,
                   progress_callback progress)
        : threads_(threads), maxShiftX_(maxShiftX), maxShiftY_(maxShiftY), perspective_(perspective), n_(stack.n),
          w_(stack.width), h_(stack.height), spp_(stack.spp), bps_(stack.bits), photos_(stack.photos),
          progress_(progress)
    {
    }

    // Everything up to the transform table. 0, or a failure code.
    int32_t run(int32_t* order, PerspectiveTransform* table, int32_t* applied);

    // parallel_for workers: a ParallelForArgs header and the aligner.
    struct Args {
        // The workers take their job range and thread index from here; the aligner behind `self`
        // is shared by all threads, which therefore write only to places owned by their job or
        // their thread.
        ParallelForArgs header;
        FeatureAligner* self;
    };
    static void* detect_worker(void* args);
    static void* match_worker(void* args);

private:
    bool allocate();
    int32_t pass(int32_t i);
    void detect_job(int32_t job, int32_t thread);
    void match_tile(int32_t k);
    void build_border_lists();
    float estimate(int32_t pair, int32_t count, const int32_t* x1, const int32_t* y1, const int32_t* x2,
                   const int32_t* y2, const float* dist, const PerspectiveTransform* init, int32_t final,
                   PerspectiveTransform* out, int32_t* status) const;
    int32_t estimate_pair(int32_t i, int32_t total);
    int32_t retry_sweeps();
    int32_t final_pass();
    void keep_matches(int32_t i, int32_t total);
    void settle(int32_t p);

    const int32_t threads_, maxShiftX_, maxShiftY_, perspective_, n_, w_, h_, spp_, bps_;
    const void* photos_;
    const progress_callback progress_;

    FeatureTileGrid grid_{};
    int32_t tiles_ = 0;
    int32_t planeThreads_ = 1;
    // Size of one thread's luminance plane, enough for the largest tile with its margins; thread t
    // works at t x planeBytes_ in planes_.
    size_t planeBytes_ = 0;
    Scratch<TileRect> rects_;
    Scratch<float> meanLum_;
    Scratch<int32_t> order_;
    Scratch<AlignPhotoRecord> records_;
    TileLists lists_[2]; // the brighter photo's and the darker photo's of the pass
    // Only these two pointers are swapped between passes; the lists themselves stay where they
    // are.
    TileLists* brighter_ = &lists_[0];
    TileLists* darker_ = &lists_[1];
    TileLists border_;
    Scratch<uint8_t> planes_;
    std::vector<FeatureDetectRoom> rooms_; // a detection thread's, by its index
    MatchColumns pairMatches_;   // tile k's matches at k L during a pass, then packed
    MatchColumns keptMatches_;   // pair i's kept copies at (i - 1) T L
    Scratch<int32_t> tileCodes_; // per pass: 2 T detection codes, T match counts, T match codes

    // Detection jobs of the pass: job j detects tile j mod T of
    // jobPhoto_[j / T] into jobLists_[j / T].
    int32_t jobPhoto_[2] = {0, 0};
    TileLists* jobLists_[2] = {nullptr, nullptr};
    int32_t settleCount_ = 0;         // pairs settled so far
    Scratch<int32_t> lastAttempt_;    // per pair: seed and settle count of the last attempt that changed nothing
};

bool FeatureAligner::allocate()
{
    // Needs grid_ and tiles_ to be set. Everything is sized here for the whole run, so the passes
    // take no list or plane memory of their own.
    const size_t n = static_cast<size_t>(n_), tiles = static_cast<size_t>(tiles_);
    // A tile gains at most a margin on both sides, 1024 + 40 = 1064 columns, and never exceeds the
    // photo. This has to stay in step with feature_tile_rect, as the planes are sized by it.
    const int64_t maxTileW = std::min<int64_t>(int64_t{grid_.tileW} + 2 * kTileMargin, w_);
    const int64_t maxTileH = std::min<int64_t>(int64_t{grid_.tileH} + 2 * kTileMargin, h_);
    planeBytes_ = static_cast<size_t>(maxTileW * maxTileH);
    // Pass 1 has the most jobs (two photos' tiles); no pass needs more planes.
    planeThreads_ = engine_thread_count(threads_, 2 * int64_t{tiles_}, maxTileW * maxTileH);
    // Checked products, since photos x tiles x limit may not fit. A single photo has no pair but
    // is counted as one here, which keeps the factor from becoming 0.
    const auto pairCapacity = checked_size_product({tiles_, grid_.limit});
    const auto keptCapacity = checked_size_product({n_ > 1 ? n_ - 1 : 1, tiles_, grid_.limit});
    if (!pairCapacity || !keptCapacity)
        return false;

    rects_ = scratch_alloc<TileRect>(tiles);
    meanLum_ = scratch_alloc<float>(n);
    order_ = scratch_alloc<int32_t>(n);
    records_ = scratch_alloc<AlignPhotoRecord>(n);
    lastAttempt_ = scratch_alloc<int32_t>(2 * n);
    tileCodes_ = scratch_alloc<int32_t>(4 * tiles);
    planes_ = scratch_alloc<uint8_t>(static_cast<size_t>(planeThreads_) * planeBytes_);
    // Unlike the scratch allocations, which are tested for null below, the vector reports lack of
    // memory by throwing; it is turned into the same false here.
    try {
        rooms_.resize(static_cast<size_t>(planeThreads_));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (FeatureDetectRoom& room : rooms_)
        if (!room.reserve(static_cast<int32_t>(maxTileW), static_cast<int32_t>(maxTileH)))
            return false;
    const bool ok = rects_ && meanLum_ && order_ && records_ && lastAttempt_ && tileCodes_ && planes_ &&
                    lists_[0].allocate(tiles, kFeatureSetCapacity) && lists_[1].allocate(tiles, kFeatureSetCapacity) &&
                    border_.allocate(tiles, kBorderCap) && pairMatches_.allocate(*pairCapacity) &&
                    keptMatches_.allocate(*keptCapacity);
    if (!ok)
        return false;
    std::fill(records_.get(), records_.get() + n, AlignPhotoRecord{});
    // The lowest int32_t is neither a seed (-1 or more) nor a settle count (0 or more), so no
    // pair's first attempt is taken for a repeat.
    std::fill(lastAttempt_.get(), lastAttempt_.get() + 2 * n, std::numeric_limits<int32_t>::min());
    for (int32_t k = 0; k < tiles_; ++k)
        rects_[k] = feature_tile_rect(grid_, k, w_, h_);
    return true;
}

void* FeatureAligner::detect_worker(void* args)
{
    const Args& a = *static_cast<const Args*>(args);
    for (int32_t j = a.header.start; j < a.header.end; ++j)
        a.self->detect_job(j, a.header.threadIndex);
    return nullptr;
}

void* FeatureAligner::match_worker(void* args)
{
    const Args& a = *static_cast<const Args*>(args);
    for (int32_t k = a.header.start; k < a.header.end; ++k)
        a.self->match_tile(k);
    return nullptr;
}

void FeatureAligner::detect_job(int32_t job, int32_t thread)
{
    // With 6 tiles, job 8 is tile 2 of the second photo. The job owns that tile's list and its
    // code entry, the thread owns its plane and detection room, and so the jobs need no locks.
    const int32_t k = job % tiles_, which = job / tiles_;
    const int64_t photo = jobPhoto_[which];
    const TileRect& r = rects_[k];
    const int32_t tw = r.right - r.left, th = r.bottom - r.top;
    uint8_t* plane = planes_.get() + static_cast<size_t>(thread) * planeBytes_;
    // Row by row from the photo: the same plane as the tile's pixels copied
    // out first, without the copy.
    for (int32_t y = 0; y < th; ++y) {
        // Computed in 64 bits, which is why `photo` is an int64_t: the pixel index over a whole
        // stack can pass the int32_t range.
        const int64_t pixel = (photo * h_ + r.top + y) * int64_t{w_} + r.left;
        extract_luminance8(tw, 1, spp_, bps_, pixel * spp_, photos_, plane + static_cast<size_t>(y) * tw);
    }
    TileLists& lists = *jobLists_[which];
    const FeatureSet f = lists.at(k);
    const int32_t count = detect_features(1, tw, th, kFeatureCap, 0, 0, plane, nullptr, f.x, f.y, f.key, f.descriptor,
                                          &rooms_[static_cast<size_t>(thread)]);
    // Keeps only a failure code; success is stored as 0 whatever the number of features. pass
    // reads the codes once all threads are done.
    tileCodes_[job] = std::min(count, 0);
    // Detection sees the tile alone and gives positions from its corner. Moving them to photo
    // positions here lets features of different tiles be matched and their matches be pooled for
    // one estimate.
    for (int32_t e = 0; e < count; ++e) {
        f.x[e] += r.left;
        f.y[e] += r.top;
    }
    lists.set_count(k, std::max(count, 0));
}

// Features of the brighter photo near each tile's right or lower edge, for
// the tiles that have a neighbour there to lend them to.
void FeatureAligner::build_border_lists()
{
    // The last tile has neither a right nor a lower neighbour and is left out. Runs on the calling
    // thread after detection and before matching, since the matching threads read these lists.
    for (int32_t k = 0; k + 1 < tiles_; ++k) {
        const TileRect& r = rects_[k];
        const int32_t tw = r.right - r.left, th = r.bottom - r.top;
        const FeatureSet f = brighter_->at(k), b = border_.at(k);
        int32_t count = 0;
        for (int32_t e = 0; e < f.count && count < kBorderCap; ++e) {
            // A feature within the allowed shift plus the margin of the right or lower edge may
            // have its counterpart in the next tile. For a tile 1044 wide and a maxShiftX of 100
            // these are columns above 1044 - 100 - 20 = 924. The first 40 in list order are taken.
            if (!(f.x[e] - r.left > tw - maxShiftX_ - kTileMargin || f.y[e] - r.top > th - maxShiftY_ - kTileMargin))
                continue;
            b.x[count] = f.x[e];
            b.y[count] = f.y[e];
            b.key[count] = f.key[e];
            std::copy(f.descriptor + static_cast<size_t>(e) * kDescriptorLength,
                      f.descriptor + static_cast<size_t>(e + 1) * kDescriptorLength,
                      b.descriptor + static_cast<size_t>(count) * kDescriptorLength);
            ++count;
        }
        border_.set_count(k, count);
    }
}

void FeatureAligner::match_tile(int32_t k)
{
    const int32_t limit = grid_.limit;
    int32_t* counts = tileCodes_.get() + 2 * tiles_;
    int32_t* codes = counts + tiles_;
    // The tile's own stretch of `limit` entries, so tiles can be matched at the same time; pass
    // closes the gaps between them later.
    const size_t slot = static_cast<size_t>(k) * static_cast<size_t>(limit);
    const FeatureSet mine = brighter_->at(k), theirs = darker_->at(k);
    int32_t m = match_into(limit, maxShiftX_, maxShiftY_, mine, theirs, pairMatches_.from(slot));
    // Only the match of the tile with itself can fail the pass. The neighbour tries below are
    // extras whose codes are dropped.
    codes[k] = std::min(m, 0);
    m = std::max(m, 0);
    // Tile 0 has no left or upper neighbour. Borrowing reads only the lists of other tiles, which
    // no thread changes during matching.
    if (k > 0 && m < kFewMatches) {
        const bool left = k % grid_.nx > 0, above = k / grid_.nx > 0;
        // In the first row `a` is negative, and in the first column `l` is the last tile of the
        // row above. All four entries of `tries` are built at once, so each list access is guarded
        // by its flag rather than by the loop.
        const int32_t l = k - 1, a = k - grid_.nx;
        // The brighter photo's list against a neighbour's darker one, then
        // a neighbour's border list against the darker photo's.
        const struct {
            bool exists;
            FeatureSet first, second, neighbour;
        } tries[4] = {
            {left, mine, left ? darker_->at(l) : FeatureSet{}, left ? darker_->at(l) : FeatureSet{}},
            {above, mine, above ? darker_->at(a) : FeatureSet{}, above ? darker_->at(a) : FeatureSet{}},
            {left, left ? border_.at(l) : FeatureSet{}, theirs, left ? border_.at(l) : FeatureSet{}},
            {above, above ? border_.at(a) : FeatureSet{}, theirs, above ? border_.at(a) : FeatureSet{}},
        };
        for (const auto& t : tries) {
            // The neighbour's list must be long enough to be worth a try, and the slot must have
            // room left: new matches are appended after the first m, and together they may not
            // exceed `limit`.
            if (t.exists && t.neighbour.count >= kNeighbourMinFeatures && limit - m > 0) {
                const int32_t more = match_into(limit - m, maxShiftX_, maxShiftY_, t.first, t.second,
                                                pairMatches_.from(slot + static_cast<size_t>(m)));
                m += std::max(more, 0); // a failed try adds nothing
            }
            // Borrowing starts below 20 matches but ends only above 20. With 12 of its own and 8
            // from the left the tile has exactly 20 and goes on; 5 more from above make 25 and
            // stop it.
            if (m > kFewMatches)
                break;
        }
    }
    counts[k] = m;
}

// Works on pair i and returns 0, a failure code or kAlignCancelled. Passes must run from 1 upwards
// without gaps, because from the second on only the darker photo is detected and the brighter
// lists are those of the pass before.
int32_t FeatureAligner::pass(int32_t i)
{
    // Detection: in the first pass the reference's tiles too.
    const int32_t photos = i == 1 ? 2 : 1;
    if (i == 1) {
        jobPhoto_[0] = order_[0];
        jobLists_[0] = brighter_;
        jobPhoto_[1] = order_[1];
        jobLists_[1] = darker_;
    } else {
        // Has to be set anew in each pass, as the swap at the end changes which lists darker_
        // points to.
        jobPhoto_[0] = order_[i];
        jobLists_[0] = darker_;
    }
    const int32_t jobs = photos * tiles_;
    Args args{{0, 0, 0, 0}, this};
    // The thread index selects a plane and a room, so there may never be more threads here than
    // allocate provided for.
    const int nDetect = std::min(planeThreads_, engine_thread_count(threads_, jobs, int64_t(planeBytes_)));
    parallel_for_chunked(0, jobs, 1, nDetect, nullptr, detect_worker, nullptr, &args, sizeof args);
    // Codes are read in job order, so the failure returned does not depend on which thread
    // finished first. Later passes write only the first T codes.
    for (int32_t j = 0; j < jobs; ++j)
        if (tileCodes_[j] < 0)
            return tileCodes_[j];

    build_border_lists();
    // A tile's matching takes milliseconds (a thousand features against a
    // thousand), far above the 30-50 us of a thread: one thread a tile.
    const int nMatch = std::min(threads_, tiles_);
    parallel_for_chunked(0, tiles_, 1, nMatch, nullptr, match_worker, nullptr, &args, sizeof args);
    const int32_t* counts = tileCodes_.get() + 2 * tiles_;
    const int32_t* codes = counts + tiles_;
    for (int32_t k = 0; k < tiles_; ++k)
        if (codes[k] < 0)
            return codes[k];

    // The tiles' matches one after another, in tile order.
    size_t total = 0;
    // A tile adds at most `limit` matches, so `total` never passes the start of the next slot and
    // moving to the left overwrites nothing still needed. With a limit of 100 and counts 30, 50
    // and 20, tile 1 moves from 100 to 30, tile 2 from 200 to 80, and the total is 100.
    for (int32_t k = 0; k < tiles_; ++k) {
        pairMatches_.move(static_cast<size_t>(k) * static_cast<size_t>(grid_.limit), total,
                          static_cast<size_t>(counts[k]));
        total += static_cast<size_t>(counts[k]);
    }
    const float all = static_cast<float>((n_ - 1) * tiles_);
    // Reported from the calling thread once the matching is done, one step per tile. With 3 photos
    // and 4 tiles there are 8 steps: the first pass ends at 0.9 x 4 / 8 = 0.45, the second at 0.9.
    // A result of 0 cancels before the pair is estimated.
    for (int32_t k = 0; k < tiles_; ++k)
        if (report_progress(progress_, kPassesShare * static_cast<float>((i - 1) * tiles_ + k + 1) / all) == 0)
            return kAlignCancelled;

    const int32_t code = estimate_pair(i, static_cast<int32_t>(total));
    // This pass's darker photo is the brighter one of the next pass, so its features need not be
    // detected twice.
    std::swap(brighter_, darker_);
    return code;
}

// Estimates the perspective transform of one pair from the given matches and returns its score.
// The result and the status are preset to identity and 0, so both are defined even if the
// estimation leaves them alone.
float FeatureAligner::estimate(int32_t pair, int32_t count, const int32_t* x1, const int32_t* y1, const int32_t* x2,
                               const int32_t* y2, const float* dist, const PerspectiveTransform* init, int32_t final,
                               PerspectiveTransform* out, int32_t* status) const
{
    *out = kIdentityTransform;
    *status = 0;
    // The mean luminance is that of the pair's darker photo, looked up through the order because
    // meanLum_ is indexed by photo number; it stands between x2 and y2 in the argument list.
    return potentialTransNum(w_, h_, count, x1, y1, x2, meanLum_[order_[pair]], y2, dist, out, records_.get(), pair,
                             n_, final, init, status);
}

void FeatureAligner::keep_matches(int32_t i, int32_t total)
{
    // Copies the matches because the next pass overwrites pairMatches_. Each pair has a slot for T
    // x limit entries, the most a pass can find. The pointers are set even for 0 matches, which
    // matters because a non-null x2 is what marks the pair as open.
    AlignPhotoRecord& rec = records_[i];
    const MatchList kept = keptMatches_.from(static_cast<size_t>(i - 1) * static_cast<size_t>(tiles_) *
                                             static_cast<size_t>(grid_.limit));
    const MatchList all = pairMatches_.from(0);
    const size_t count = static_cast<size_t>(total);
    std::copy(all.x1, all.x1 + count, kept.x1);
    std::copy(all.y1, all.y1 + count, kept.y1);
    std::copy(all.x2, all.x2 + count, kept.x2);
    std::copy(all.y2, all.y2 + count, kept.y2);
    std::copy(all.dist, all.dist + count, kept.dist);
    rec.x1 = kept.x1;
    rec.y1 = kept.y1;
    rec.x2 = kept.x2;
    rec.y2 = kept.y2;
    rec.dist = kept.dist;
    rec.matchCount = total;
}

int32_t FeatureAligner::estimate_pair(int32_t i, int32_t total)
{
    AlignPhotoRecord& rec = records_[i];
    const MatchList m = pairMatches_.from(0);
    // On this path the score is the number returned by the estimation, not a value to be lowered,
    // and no retry follows. A negative number other than -4 is no failure of the run: it is stored
    // as the score, and run then treats the pair as having no transform.
    if (perspective_ == 0) {
        float affine[6] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
        const int32_t seeds = estimate_affine_transform(w_, h_, total, m.x1, m.y1, m.x2, m.y2, m.dist, affine);
        if (seeds == -4)
            return -4;
        rec.transform = PerspectiveTransform{affine[0], affine[1], affine[2], affine[3], affine[4], affine[5], 0.0f, 0.0f};
        rec.score = static_cast<float>(seeds);
        return 0;
    }
    int32_t status;
    PerspectiveTransform t;
    const float score = estimate(i, total, m.x1, m.y1, m.x2, m.y2, m.dist, nullptr, 0, &t, &status);
    if (score == kOutOfMemory)
        return -4;
    rec.transform = t;
    rec.score = score;
    // Keeping the matches is what enters a pair for the retries. A pair with status 0 and a score
    // from 0 to 200 keeps none, which makes it settled at once and a possible seed for others.
    if (status == 1 || score > kRetryScore || truncated(score) == -1)
        keep_matches(i, total);
    return 0;
}

// Pair p is settled: its lists go, and pairs seeded from it may try again.
void FeatureAligner::settle(int32_t p)
{
    // Clearing x2 turns the pair into a candidate for pick_seed_transform, provided it has a
    // score. The copies themselves stay in keptMatches_ until the aligner ends.
    AlignPhotoRecord& rec = records_[p];
    rec.x1 = rec.y1 = rec.x2 = rec.y2 = nullptr;
    rec.dist = nullptr;
    // 0 is a value pick_seed_transform never returns, so the test against seedPair in retry_sweeps
    // no longer holds these pairs back, even if the same seed is picked again.
    for (int32_t q = 1; q < n_; ++q)
        if (records_[q].seedPair == p)
            records_[q].seedPair = 0;
    ++settleCount_;
}

int32_t FeatureAligner::retry_sweeps()
{
    // Sweeps end when one changes nothing. Every change lowers a score, and
    // a pair is tried again only from a new seed or after another pair has
    // settled, which happens once a pair: the sweeps are few.
    for (bool changed = true; changed;) {
        changed = false;
        for (int32_t p = 1; p < n_; ++p) {
            AlignPhotoRecord& rec = records_[p];
            // Already settled, with a transform and no matches left to estimate from.
            if (rec.x2 == nullptr && rec.score != kNoEstimate)
                continue;
            const int32_t seed =
                pick_seed_transform(n_, records_.get(), p, rec.matchCount, rec.x1, rec.y1, rec.x2, rec.y2);
            if (seed == -4)
                return -4;
            // The transform in place was already found from this seed.
            if (seed == rec.seedPair)
                continue;
            // An attempt depends only on the pair's matches, the seed and the
            // settled pairs' transforms: one that changed nothing would change
            // nothing again until another pair settles.
            int32_t* last = lastAttempt_.get() + 2 * p;
            if (last[0] == seed && last[1] == settleCount_)
                continue;
            // Without a settled pair to start from, the attempt begins at identity.
            const PerspectiveTransform t0 = seed == -1 ? kIdentityTransform : records_[seed].transform;
            PerspectiveTransform t;
            int32_t status;
            float s = estimate(p, rec.matchCount, rec.x1, rec.y1, rec.x2, rec.y2, rec.dist, &t0, 0, &t, &status);
            if (s == kOutOfMemory)
                return -4;
            // A weak result from a seed gets a second attempt from the inverse of the seed's
            // transform. If the first scores 250 and the second 180, the 180 is carried on; it
            // then replaces a stored score of 240, but not one of 150.
            if (seed != -1 && (s > kRetryScore || status == 1)) {
                PerspectiveTransform inverse;
                // A transform that cannot be inverted leaves the first result and its status as
                // they are.
                if (invert_perspective(&t0, &inverse) == 1) {
                    PerspectiveTransform t2;
                    const float s2 =
                        estimate(p, rec.matchCount, rec.x1, rec.y1, rec.x2, rec.y2, rec.dist, &inverse, 0, &t2, &status);
                    if (s2 == kOutOfMemory)
                        return -4;
                    if (s2 != kNoEstimate && (s == kNoEstimate || s > s2)) {
                        s = s2;
                        t = t2;
                    }
                }
            }
            // Only a strictly lower score, or the first one at all, is accepted. This keeps the
            // stored scores falling and so lets the sweeps come to an end.
            if (s != kNoEstimate && (rec.score == kNoEstimate || rec.score > s)) {
                rec.score = s;
                rec.transform = t;
                rec.seedPair = seed;
                changed = true;
                // The status of the last attempt made decides.
                if (status == 0)
                    settle(p);
            } else {
                // Remembers the fruitless attempt together with the settle count, so that it is
                // skipped until either of the two differs.
                last[0] = seed;
                last[1] = settleCount_;
            }
        }
    }
    return 0;
}

int32_t FeatureAligner::final_pass()
{
    // Gives each pair still open one last estimate, without a starting transform and with the
    // final flag set. It counts only with status 0 and a better score; otherwise the pair keeps
    // what it had, which may be no estimate.
    for (int32_t p = 1; p < n_; ++p) {
        AlignPhotoRecord& rec = records_[p];
        if (rec.x2 == nullptr)
            continue;
        PerspectiveTransform t;
        int32_t status;
        const float s = estimate(p, rec.matchCount, rec.x1, rec.y1, rec.x2, rec.y2, rec.dist, nullptr, 1, &t, &status);
        if (s == kOutOfMemory)
            return -4;
        if (s != kNoEstimate && status == 0 && (rec.score == kNoEstimate || rec.score > s)) {
            rec.score = s;
            rec.transform = t;
        }
    }
    return 0;
}

int32_t FeatureAligner::run(int32_t* order, PerspectiveTransform* table, int32_t* applied)
{
    if (feature_tile_grid(w_, h_, align_feature_budget(w_, h_), &grid_) != 1)
        return -1;
    // allocate sizes its arrays by this count, so it must be known first.
    tiles_ = grid_.nx * grid_.ny;
    if (!allocate())
        return -4;
    if (order_photos_by_luminance_threaded(threads_, n_, w_, h_, spp_, bps_, photos_, meanLum_.get(),
                                           order_.get()) != n_)
        return -4; // the arguments were checked: only memory can fail

    // Any failure or cancellation ends the run here, before `order` and `table` are written.
    for (int32_t i = 1; i < n_; ++i)
        if (const int32_t code = pass(i); code != 0)
            return code;
    if (perspective_ != 0) {
        if (const int32_t code = retry_sweeps(); code != 0)
            return code;
        if (const int32_t code = final_pass(); code != 0)
            return code;
    }

    // The table: pair transforms on the perspective path, each photo's
    // product with the photos before it on the affine path.
    std::copy(order_.get(), order_.get() + n_, order);
    table[order_[0]] = kIdentityTransform;
    *applied = 0;
    for (int32_t i = 1; i < n_; ++i) {
        const AlignPhotoRecord& rec = records_[i];
        // A pair without an estimate contributes identity: on the affine path its photo takes over
        // the transform of the photo before it. Only pairs with an estimate are counted in
        // `applied`.
        const bool found = truncated(rec.score) >= 0;
        *applied += found ? 1 : 0;
        const PerspectiveTransform pair = found ? rec.transform : kIdentityTransform;
        if (perspective_ != 0) {
            table[order_[i]] = pair;
            continue;
        }
        // Already final, because the loop follows the brightness order; the entry is found through
        // the photo number at position i - 1.
        const PerspectiveTransform& previous = table[order_[i - 1]];
        // Both matrices get the last row 0 0 1, and so does their product, which is why dropping
        // c[6] to c[8] loses nothing. For plain shifts the offsets add up: 2 columns after 3 give
        // 5.
        const float a[9] = {pair.a, pair.b, pair.c, pair.d, pair.e, pair.f, 0.0f, 0.0f, 1.0f};
        const float b[9] = {previous.a, previous.b, previous.c, previous.d, previous.e, previous.f, 0.0f, 0.0f, 1.0f};
        float c[9];
        multiply_square_matrices(3, a, b, c);
        table[order_[i]] = PerspectiveTransform{c[0], c[1], c[2], c[3], c[4], c[5], 0.0f, 0.0f};
    }
    return 0;
}

} // namespace

// Has the signature qsort expects and puts the larger sum first. The sums are compared, not
// subtracted, because an unsigned 64-bit difference would wrap and not fit the int result.
int compare_luminance_desc(const void* first, const void* second)
{
    const uint64_t a = static_cast<const LuminanceSum*>(first)->sum, b = static_cast<const LuminanceSum*>(second)->sum;
    return a > b ? -1 : (a < b ? 1 : 0);
}

namespace {

template <class T>
uint64_t row_luminance(const unsigned char* photos, size_t first, int32_t w, int32_t spp)
{
    // Sample positions for any pixel layout: 1 and 2 for three samples, 1 and 3 for four, and 0
    // and 0 for a single one, so a grey pixel is read three times from the same sample. `first`
    // counts samples, not bytes.
    const size_t g = static_cast<size_t>((spp - 1) / 2), b = static_cast<size_t>(spp - 1);
    uint64_t sum = 0;
    for (int32_t x = 0; x < w; ++x, first += static_cast<size_t>(spp))
        sum += align_detail::luminance8<T>(photos, first, g, b);
    return sum;
}

} // namespace

int32_t order_photos_by_luminance_threaded(int32_t threads, int32_t n, int32_t w, int32_t h, int32_t spp,
                                           int32_t bps, const void* photos, float* meanLum, int32_t* order)
{
    // The product allows for two bytes a sample. Rows are numbered across all photos in an
    // int32_t, so n x h must fit one as well.
    if (n < 1 || w < 1 || h < 1 || spp < 1 || photos == nullptr || meanLum == nullptr || order == nullptr ||
        !checked_size_product({n, w, h, spp, 2}) || int64_t{n} * h > std::numeric_limits<int32_t>::max())
        return -1;
    const size_t count = static_cast<size_t>(n);
    const size_t rows = count * static_cast<size_t>(h);
    // One sum per row, so each thread writes only the entries of its own rows. At a depth other
    // than 8 or 16 they stay 0, and the photos come out in number order with means of 0.
    Scratch<uint64_t> rowSums = scratch_alloc_zeroed<uint64_t>(rows);
    Scratch<LuminanceSum> sums = scratch_alloc<LuminanceSum>(count);
    if (!rowSums || !sums)
        return -4;
    if (bps == 8 || bps == 16) {
        // Rows of all photos as one range; integer sums, so any split adds up
        // to the same.
        const auto* stack = static_cast<const unsigned char*>(photos);
        const size_t rowSamples = static_cast<size_t>(w) * static_cast<size_t>(spp);
        parallel_for_bands(engine_thread_count(threads, static_cast<int64_t>(rows), w), static_cast<int32_t>(rows),
                           [&](int32_t first, int32_t end) {
                               for (int32_t r = first; r < end; ++r)
                                   rowSums[static_cast<size_t>(r)] =
                                       bps == 8 ? row_luminance<uint8_t>(stack, static_cast<size_t>(r) * rowSamples, w, spp)
                                                : row_luminance<uint16_t>(stack, static_cast<size_t>(r) * rowSamples, w, spp);
                           });
    }
    const double perPixel = 1.0 / (static_cast<double>(w) * h);
    for (size_t p = 0; p < count; ++p) {
        uint64_t sum = 0;
        for (size_t r = 0; r < static_cast<size_t>(h); ++r)
            sum += rowSums[p * static_cast<size_t>(h) + r];
        sums[p] = LuminanceSum{static_cast<int32_t>(p), sum};
        meanLum[p] = static_cast<float>(static_cast<double>(sum) * perPixel);
    }
    // Stable: equal sums keep photo-number order.
    std::stable_sort(sums.get(), sums.get() + count, [](const LuminanceSum& a, const LuminanceSum& b) {
        return compare_luminance_desc(&a, &b) < 0;
    });
    // Sums of 500, 900 and 500 give the order 1, 0, 2: the brightest photo first, then the equal
    // ones by number.
    for (size_t p = 0; p < count; ++p)
        order[p] = sums[p].photo;
    return n;
}

int32_t order_photos_by_luminance(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t bps, const void* photos,
                                  float* meanLum, int32_t* order)
{
    return order_photos_by_luminance_threaded(1, n, w, h, spp, bps, photos, meanLum, order);
}

// Picks the settled pair whose transform best predicts the matches of pair p, judged by the mean
// of the five smallest squared distances, so that wrong matches hardly count. Returns its index
// from 1 on, -1 for bad arguments or when no pair is settled, and -4 when out of memory.
int32_t pick_seed_transform(int32_t n, const AlignPhotoRecord* records, int32_t p, int32_t count, const int32_t* x1,
                            const int32_t* y1, const int32_t* x2, const int32_t* y2)
{
    if (n < 2 || records == nullptr || count < 0 ||
        (count > 0 && (x1 == nullptr || y1 == nullptr || x2 == nullptr || y2 == nullptr)))
        return -1;
    Scratch<float> residuals = scratch_alloc<float>(static_cast<size_t>(count));
    if (!residuals)
        return -4;
    int32_t best = -1;
    float bestValue = 0.0f;
    for (int32_t q = 1; q < n; ++q) {
        const AlignPhotoRecord& r = records[q];
        // Passes over p itself, pairs without an estimate and pairs still holding matches, as
        // their transforms may yet change.
        if (q == p || r.score == kNoEstimate || r.x2 != nullptr)
            continue;
        // With no matches to compare by, the first settled pair has to do.
        if (count == 0)
            return q;
        for (int32_t e = 0; e < count; ++e) {
            const PointF m = map_perspective_point(r.transform, static_cast<float>(x1[e]), static_cast<float>(y1[e]));
            const float dx = static_cast<float>(x2[e]) - m.x, dy = static_cast<float>(y2[e]) - m.y;
            const float d = dx * dx + dy * dy;
            // NaN would break the ordering the sort depends on; as infinity it goes to the end and
            // is used only when fewer than five real distances exist.
            residuals[e] = std::isnan(d) ? std::numeric_limits<float>::infinity() : d;
        }
        const int32_t smallest = std::min(count, 5);
        std::fprintf(stderr, "k: %d  - cntMatch2:  %d  - max:  %d\n", q, count, count - smallest);
        std::partial_sort(residuals.get(), residuals.get() + smallest, residuals.get() + count);
        // Largest of the five first, as they stand in a descending sort.
        float sum = 0.0f;
        for (int32_t e = smallest - 1; e >= 0; --e)
            sum += residuals[e];
        // Distances 1, 2, 4, 0, 3 and 50 give (0 + 1 + 2 + 3 + 4) x 0.2 = 2, and the 50 has no
        // influence. With fewer than five matches the mean is over those there are.
        const float value = count >= 5 ? sum * 0.2f : sum * (1.0f / static_cast<float>(count));
        // Equal values keep the lower index. The test for -1 accepts the first candidate even at
        // an infinite value.
        if (best == -1 || value < bestValue) {
            best = q;
            bestValue = value;
        }
    }
    return best;
}

int32_t feature_tile_grid(int32_t w, int32_t h, int32_t budget, FeatureTileGrid* grid)
{
    if (w < 1 || h < 1 || grid == nullptr)
        return -1;
    FeatureTileGrid g{};
    g.tileW = std::min(w, kMaxTileSide);
    g.tileH = std::min(h, kMaxTileSide);
    // Counts whole tiles only and is at least 1, as a tile is never larger than the photo. A photo
    // of 6000 x 4000 has 5 x 3 = 15, so a tile may hold budget / 15 matches, although the
    // remainders of 880 and 928 pixels raise the grid to 6 x 4 tiles.
    const int64_t whole = int64_t{w / g.tileW} * (h / g.tileH);
    g.limit = static_cast<int32_t>(budget / whole);
    g.nx = w / g.tileW + (w % g.tileW > kRemainderTile ? 1 : 0);
    g.ny = h / g.tileH + (h % g.tileH > kRemainderTile ? 1 : 0);
    const int64_t gapY = int64_t{h} - (int64_t{g.ny - 1} * g.tileH + g.tileH);
    // Columns the grid leaves uncovered; negative when the last tile reaches past the photo, as
    // with 6000 - 6144 = -144.
    const int64_t gapX = int64_t{w} - (int64_t{g.nx - 1} * g.tileW + g.tileW);
    g.shiftY = gapY > 0 ? static_cast<int32_t>(gapY) : 0;
    // A width of 2248 has 2 tiles and 200 columns left, too few for a tile, so the grid starts at
    // column 100. With 2058 the gap is 10 and the grid stays at 0.
    g.shiftX = gapX >= kCentringGap ? static_cast<int32_t>(gapX / 2) : 0;
    *grid = g;
    return 1;
}

TileRect feature_tile_rect(const FeatureTileGrid& grid, int32_t k, int32_t w, int32_t h)
{
    TileRect r{};
    // x0 and y0 are the tile's place in the grid; the four sides worked out below include the
    // margins and are what detection reads.
    r.x0 = (k % grid.nx) * grid.tileW + grid.shiftX;
    r.y0 = (k / grid.nx) * grid.tileH + grid.shiftY;
    // Widens a tile by 20 pixels on each side that has more than that to spare, so neighbours
    // overlap. At a photo width of 6000, tile 0 covers 0 to 1044 and tile 5, starting at 5120,
    // covers 5100 to 6000. The result stays inside the photo and is at most the tile side plus 40
    // long, the size allocate reckons with.
    auto cut = [](int32_t origin, int32_t side, int32_t extent, int32_t* lo, int32_t* hi) {
        *lo = origin > kTileMargin ? origin - kTileMargin : origin;
        *hi = std::min(origin + side, extent);
        if (*hi < extent - kTileMargin)
            *hi += kTileMargin;
    };
    cut(r.x0, grid.tileW, w, &r.left, &r.right);
    cut(r.y0, grid.tileH, h, &r.top, &r.bottom);
    return r;
}

namespace {

int32_t check_stack(const PhotoStack& s)
{
    if (s.width < 1 || s.height < 1 || s.n < 1 || s.spp < 1 || s.photos == nullptr)
        return -1;
    if (s.bits != 8 && s.bits != 16)
        return -2;
    // Comes after the depth test, which guarantees 1 or 2 bytes a sample. Byte offsets into the
    // stack are computed without further checks later on.
    if (!checked_size_product({s.n, s.width, s.height, s.spp, s.bits / 8}))
        return -1;
    return 0;
}

// The transforms into scratch of the caller's: 0 or more pairs, or a code.
int32_t find_transforms(int32_t threads, int32_t maxShiftX, int32_t maxShiftY, int32_t perspective,
                        const PhotoStack& stack, progress_callback progress, int32_t* order,
                        PerspectiveTransform* table)
{
    // The aligner lives only in this function, so all its scratch memory is gone when the result
    // is returned.
    FeatureAligner aligner(clamp_engine_threads(threads), maxShiftX, maxShiftY, perspective != 0 ? 1 : 0, stack,
                           progress);
    int32_t applied = 0;
    const int32_t code = aligner.run(order, table, &applied);
    // Codes are negative and the number of pairs is not, so one return value can carry both.
    return code != 0 ? code : applied;
}

} // namespace

int32_t find_feature_transforms(int32_t threads, int32_t maxShiftX, int32_t maxShiftY, int32_t perspective,
                                const PhotoStack& stack, progress_callback progress, int32_t* order,
                                PerspectiveTransform* table)
{
    if (order == nullptr || table == nullptr)
        return -1;
    if (const int32_t code = check_stack(stack); code != 0)
        return code;
    const int32_t n = stack.n;
    const size_t count = static_cast<size_t>(n);
    // The search writes to arrays of its own, and the caller's are filled only on success, so a
    // failed or cancelled call leaves them as they were.
    Scratch<int32_t> o = scratch_alloc<int32_t>(count);
    Scratch<PerspectiveTransform> t = scratch_alloc<PerspectiveTransform>(count);
    if (!o || !t)
        return -4;
    const int32_t applied =
        find_transforms(threads, maxShiftX, maxShiftY, perspective, stack, progress, o.get(), t.get());
    if (applied >= 0) {
        std::copy(o.get(), o.get() + n, order);
        std::copy(t.get(), t.get() + n, table);
    }
    return applied;
}

int32_t align_photos_by_features(int32_t threads, int32_t maxShiftX, int32_t maxShiftY, int32_t perspective, int32_t n,
                                 int32_t w, int32_t h, int32_t spp, int32_t bps, int32_t* frameSize, void* photos,
                                 progress_callback progress)
{
    // n is tested before it sizes the two arrays; the remaining arguments are checked by
    // find_feature_transforms.
    if (frameSize == nullptr || n < 1)
        return -1;
    Scratch<int32_t> order = scratch_alloc<int32_t>(static_cast<size_t>(n));
    Scratch<PerspectiveTransform> table = scratch_alloc<PerspectiveTransform>(static_cast<size_t>(n));
    if (!order || !table)
        return -4;
    // The passes' memory is released before the warp takes its own.
    const int32_t applied = find_feature_transforms(threads, maxShiftX, maxShiftY, perspective,
                                                    PhotoStack{n, w, h, spp, bps, photos}, progress, order.get(),
                                                    table.get());
    // Up to this point the photos have only been read, so a failed or cancelled search leaves them
    // and frameSize unchanged.
    if (applied < 0)
        return applied;
    const PhotoTransforms transforms{perspective != 0 ? 1 : 0, table.get(), order.get()};
    const int32_t warped = warp_and_crop_photos(clamp_engine_threads(threads), transforms, n, w, h, spp, bps,
                                                frameSize, photos, progress);
    if (warped < 0)
        return warped;
    // A warp result of 0 is passed on as 0, whatever the search found; otherwise the caller gets
    // the number of pairs with a transform, which can be 0 too.
    return warped == 0 ? 0 : applied;
}

} // namespace tv
