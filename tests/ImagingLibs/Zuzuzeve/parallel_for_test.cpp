/*
 * Exercises the engine's ways of sharing an index range among threads: the plain and chunked
 * split, the shared queue, the banded forms, and the rules for how many threads to use. In the
 * tests of the split, each worker call marks its indices and leaves a record in a Recorder reached
 * through the caller's Args, and the threadInit and threadFinish hooks leave records too. Once the
 * call has returned, the Expect helpers compare these records with hand-worked pieces and with the
 * invariants of coverage and order. Thread creation can be refused through a hook, or replaced by
 * threads made ahead. Both are process-wide settings, so they are put back after use.
 */
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace tv;

namespace {

// The header one worker call was given. Equality compares all four fields, so a whole list of
// expected pieces can be checked at once.
struct Piece {
    int threadIndex;
    int onOwnThread;
    int start;
    int end;
    bool operator==(const Piece&) const = default;
};

// GoogleTest finds this by argument lookup and prints a readable piece when a comparison fails.
void PrintTo(const Piece& p, std::ostream* os)
{
    *os << "{idx " << p.threadIndex << ", own " << p.onOwnThread << ", [" << p.start << ","
        << p.end << ")}";
}

// Ended is recorded after a worker has walked its indices. With the queue, one thread index can
// have many Ended events between its single Init and Finish, or none if others took all the
// chunks.
enum class EventKind { Init, Ended, Finish };
struct Event {
    EventKind kind;
    int index;
};

// What the workers and hooks saw during one call. Deliberately free of locks:
// slots are claimed with a relaxed counter, so the recorder adds no ordering
// between threads that could hide a race inside parallel_for from
// ThreadSanitizer. The counter's single modification order still gives the
// order of events that the call itself orders (start, join, creation).
struct Recorder {
    struct Slot {
        EventKind kind;
        Piece piece;
        bool onCaller;
        bool payloadOk;
        bool outside;
        // Filled in for Ended records only; Init and Finish records keep the default id, which
        // names no thread.
        std::thread::id thread{};
    };
    // Must exceed the records of the largest case: 1000 indices in chunks of 3 make 334 worker
    // calls, plus 8 inits and 8 finishes, 350 in all.
    static constexpr int kCapacity = 1024;

    // The range length is held at zero or more, since a negative one would turn into a huge
    // size_t. Slots are allocated here at full size, so that add never moves the vector while
    // other threads write to it.
    Recorder(int rangeFirst, int rangeEnd)
        : first(rangeFirst), visits(static_cast<size_t>(std::max(rangeEnd - rangeFirst, 0))),
          slots(kCapacity)
    {
    }

    void add(const Slot& slot)
    {
        // Each call gets a number of its own, so no two threads write the same slot. Past the
        // capacity the record is dropped but the count goes on rising, which is how problems()
        // notices the loss.
        const int k = used.fetch_add(1, std::memory_order_relaxed);
        if (k < kCapacity)
            slots[static_cast<size_t>(k)] = slot;
    }
    // Read only after the call returned (all its threads joined).
    std::vector<Slot> recorded() const
    {
        // The counter can stand above the capacity, so the copy stops at the last slot that
        // exists.
        return {slots.begin(), slots.begin() + std::min(used.load(), kCapacity)};
    }
    // Worker calls in the order they claimed their slots. That order varies between runs, so
    // callers sort before comparing.
    std::vector<Piece> calls() const
    {
        std::vector<Piece> v;
        for (const Slot& s : recorded())
            if (s.kind == EventKind::Ended)
                v.push_back(s.piece);
        return v;
    }
    std::vector<Event> events() const
    {
        std::vector<Event> v;
        for (const Slot& s : recorded())
            v.push_back({s.kind, s.piece.threadIndex});
        return v;
    }
    int callsOnOtherThreads() const
    {
        int n = 0;
        for (const Slot& s : recorded())
            n += s.kind == EventKind::Ended && !s.onCaller ? 1 : 0;
        return n;
    }
    // Turns what the records flag into messages for the test's thread to report; an empty list
    // means that each check held.
    std::vector<std::string> problems() const
    {
        std::vector<std::string> v;
        if (used.load() > kCapacity)
            v.push_back("more calls than the recorder holds");
        for (const Slot& s : recorded()) {
            const std::string what = "piece " + std::to_string(s.piece.threadIndex) + ": ";
            // Both hooks must run on the thread that made the call, even for a piece whose work
            // runs elsewhere.
            if (s.kind != EventKind::Ended && !s.onCaller)
                v.push_back(what + "init/finish off the calling thread");
            // onOwnThread must tell the truth about where the piece runs.
            if (s.kind == EventKind::Ended && (s.piece.onOwnThread == 1) == s.onCaller)
                v.push_back(what + "onOwnThread " + std::to_string(s.piece.onOwnThread));
            if (!s.payloadOk)
                v.push_back(what + "caller's field not copied");
            if (s.outside)
                v.push_back(what + "[" + std::to_string(s.piece.start) + ","
                            + std::to_string(s.piece.end) + ") leaves the range");
        }
        return v;
    }

    int first;
    // One counter per index, starting at zero. They are atomic so that two pieces wrongly given
    // the same index show up as a count of 2 and not as a data race.
    std::vector<std::atomic<int>> visits;
    // Taken at construction, so a Recorder has to be made on the same thread that then makes the
    // parallel call.
    std::thread::id caller = std::this_thread::get_id();
    std::vector<Slot> slots;
    std::atomic<int> used{0};
};

// The record handed over with its size and copied for the pieces. The header has to come first,
// because the call gets only the record's address and size to find it by. The copies hold the same
// rec pointer, so they all report to one Recorder.
struct Args {
    ParallelForArgs header;
    Recorder* rec;
    int payload; // a caller field every copy must carry unchanged
};

constexpr int kPayload = 4242;

// The worker under test: counts each index of its piece, then records the call. The record comes
// last, so an Ended event means that the piece's work is done.
void* record_worker(void* p)
{
    auto* a = static_cast<Args*>(p);
    Recorder& r = *a->rec;
    const ParallelForArgs h = a->header;
    bool outside = false;
    for (int i = h.start; i < h.end; ++i) {
        // Widened before subtracting so that the difference cannot overflow. With a range starting
        // at -3, index -1 lands on counter 2. An index outside the range sets a flag instead of
        // touching memory beyond the counters.
        const int64_t k = int64_t{i} - r.first;
        if (k < 0 || k >= static_cast<int64_t>(r.visits.size()))
            outside = true;
        else
            r.visits[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed);
    }
    r.add({EventKind::Ended, {h.threadIndex, h.onOwnThread, h.start, h.end},
           std::this_thread::get_id() == r.caller, a->payload == kPayload, outside, std::this_thread::get_id()});
    return nullptr;
}

// Shared by both hooks. It sees the same copied record as the worker, so a caller's field lost
// before threadInit is caught here too.
void record_event(void* p, EventKind kind)
{
    auto* a = static_cast<Args*>(p);
    Recorder& r = *a->rec;
    const ParallelForArgs h = a->header;
    r.add({kind, {h.threadIndex, h.onOwnThread, h.start, h.end},
           std::this_thread::get_id() == r.caller, a->payload == kPayload, false});
}

void record_init(void* p) { record_event(p, EventKind::Init); }
void record_finish(void* p) { record_event(p, EventKind::Finish); }

struct SplitCase {
    const char* name;
    int first, end, threads, chunk;
    bool dynamic;
    int count;                 // pieces (static) or queue threads (dynamic)
    std::vector<Piece> pieces; // static: headers by index; dynamic: the chunks handed out
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name << ": [" << c.first << "," << c.end << ") on " << c.threads << " chunk "
        << c.chunk;
}

// The chunks a queue should hand out, the last cut at the range's end: 0 to 100 by 30 gives 0-30,
// 30-60, 60-90 and 90-100. The thread index is -1 because any thread may take any chunk;
// ExpectPieces does not compare it.
std::vector<Piece> queue_pieces(int first, int end, int chunk)
{
    std::vector<Piece> v;
    for (int s = first; s < end; s += chunk)
        v.push_back({-1, 1, s, std::min(s + chunk, end)});
    return v;
}

std::vector<Piece> one_index_pieces(int first, int n)
{
    std::vector<Piece> v;
    for (int i = 0; i < n; ++i)
        v.push_back({i, 1, first + i, first + i + 1});
    return v;
}

// Without a chunk the share is the range divided by the threads, rounded down, and the last piece
// takes the rest: 10 on 4 gives 2, 2, 2 and 4. A chunk above the share sets the piece size: 101 on
// 8 has a share of 12, so chunks of 20 make six pieces, the last with one index. A chunk below the
// share turns on the queue: 30 against 50 for 100 on 2. A single piece stays on the caller, with
// onOwnThread 0.
const SplitCase kSplitCases[] = {
    {"Range10On4", 0, 10, 4, -1, false, 4, {{0, 1, 0, 2}, {1, 1, 2, 4}, {2, 1, 4, 6}, {3, 1, 6, 10}}},
    {"NegativeFirst10On4", -3, 7, 4, -1, false, 4,
     {{0, 1, -3, -1}, {1, 1, -1, 1}, {2, 1, 1, 3}, {3, 1, 3, 7}}},
    {"Range7On7", 0, 7, 7, -1, false, 7, one_index_pieces(0, 7)},
    {"Range3On8StartsThree", 10, 13, 8, -1, false, 3, one_index_pieces(10, 3)},
    {"EmptyOn1RunsOnce", 5, 5, 1, -1, false, 1, {{0, 0, 5, 5}}},
    {"EmptyOn2RunsNothing", 5, 5, 2, -1, false, 0, {}},
    {"EmptyOn8RunsNothing", 5, 5, 8, -1, false, 0, {}},
    {"OneThreadOnCaller", 3, 13, 1, -1, false, 1, {{0, 0, 3, 13}}},
    {"OneThreadIgnoresChunk", 0, 10, 1, 3, false, 1, {{0, 0, 0, 10}}},
    {"Chunk20Range101On8", 0, 101, 8, 20, false, 6,
     {{0, 1, 0, 20}, {1, 1, 20, 40}, {2, 1, 40, 60}, {3, 1, 60, 80}, {4, 1, 80, 100},
      {5, 1, 100, 101}}},
    {"Chunk3Range10On4", 0, 10, 4, 3, false, 4,
     {{0, 1, 0, 3}, {1, 1, 3, 6}, {2, 1, 6, 9}, {3, 1, 9, 10}}},
    {"Chunk100Range1On2OnePiece", 7, 8, 2, 100, false, 1, {{0, 0, 7, 8}}},
    {"Dynamic100Chunk30On2", 0, 100, 2, 30, true, 2,
     {{-1, 1, 0, 30}, {-1, 1, 30, 60}, {-1, 1, 60, 90}, {-1, 1, 90, 100}}},
    {"DynamicOffsetChunk30On2", 1000, 1100, 2, 30, true, 2, queue_pieces(1000, 1100, 30)},
    {"DynamicChunk3On8", 0, 1000, 8, 3, true, 8, queue_pieces(0, 1000, 3)},
};

bool ByStart(const Piece& a, const Piece& b) { return a.start < b.start; }

class ParallelFor : public ::testing::Test {
protected:
    // Hook and trace flag belong to the process, not to the test. This also runs after a failed
    // ASSERT, so a refused thread or trace output cannot carry over into the next test.
    void TearDown() override
    {
        parallel_for_set_create_hook(nullptr);
        parallel_for_trace = 0;
    }
};

class ParallelForSplit : public ParallelFor, public ::testing::WithParamInterface<SplitCase> {};

// The invariants every call must keep, whatever the split.
void ExpectEveryIndexOnce(const Recorder& r)
{
    // 0 means an index was skipped, 2 that two pieces both had it. ASSERT stops at the first bad
    // index, which keeps a wholly wrong split from printing a line for each index.
    for (size_t i = 0; i < r.visits.size(); ++i)
        ASSERT_EQ(r.visits[i].load(), 1) << "index " << r.first + static_cast<int>(i);
    const std::vector<std::string> problems = r.problems();
    // The streamed message is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// threadInit once per piece in index order before that piece's work;
// threadFinish once per piece in index order after all of its work.
void ExpectBracketing(const Recorder& r, int count)
{
    std::vector<int> inits, finishes;
    const std::vector<Event> events = r.events();
    // Walks the events in recorded order while collecting the hooks seen so far, so each Ended
    // event is judged against what came before it.
    for (const Event& e : events) {
        if (e.kind == EventKind::Init)
            inits.push_back(e.index);
        if (e.kind == EventKind::Finish)
            finishes.push_back(e.index);
        if (e.kind == EventKind::Ended) {
            EXPECT_NE(std::find(inits.begin(), inits.end(), e.index), inits.end())
                << "piece " << e.index << " worked before its threadInit";
            EXPECT_EQ(std::find(finishes.begin(), finishes.end(), e.index), finishes.end())
                << "piece " << e.index << " worked after its threadFinish";
        }
    }
    // Comparing whole lists with 0 to count-1 catches a hook that is missing, repeated or out of
    // order. For a queue, count is the number of queue threads, not of chunks.
    std::vector<int> expected(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(inits, expected);
    EXPECT_EQ(finishes, expected);
}

void ExpectPieces(const SplitCase& c, std::vector<Piece> calls)
{
    // Which thread takes which chunk depends on scheduling, so only the index's range and the set
    // of chunks are fixed.
    if (c.dynamic) {
        for (const Piece& p : calls) {
            EXPECT_GE(p.threadIndex, 0);
            EXPECT_LT(p.threadIndex, c.count);
            EXPECT_EQ(p.onOwnThread, 1);
        }
        std::sort(calls.begin(), calls.end(), ByStart);
        // Fatal, because the loop below indexes both lists by the same position.
        ASSERT_EQ(calls.size(), c.pieces.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].start, c.pieces[i].start);
            EXPECT_EQ(calls[i].end, c.pieces[i].end);
        }
    } else {
        // Sorted by thread index rather than by start, so a piece given the wrong index for its
        // range fails the comparison.
        std::sort(calls.begin(), calls.end(),
                  [](const Piece& a, const Piece& b) { return a.threadIndex < b.threadIndex; });
        EXPECT_EQ(calls, c.pieces);
    }
}

TEST_P(ParallelForSplit, PiecesHeadersAndCoverage)
{
    const SplitCase& c = GetParam();
    for (const bool fullForm : {false, true}) {
        // The short form has no chunk parameter, so only cases with chunk -1 run through both
        // forms, and both must then give the same pieces.
        if (!fullForm && c.chunk != -1)
            continue;
        SCOPED_TRACE(fullForm ? "parallel_for_chunked" : "parallel_for");
        Recorder rec(c.first, c.end);
        // -7 is a value no case expects in a header. It would show up in the pieces if a copy's
        // header were not filled in, and it must still be here afterwards if only copies were
        // written.
        Args args{{-7, -7, -7, -7}, &rec, kPayload};
        if (fullForm)
            parallel_for_chunked(c.first, c.end, c.chunk, c.threads, record_init, record_worker,
                                 record_finish, &args, sizeof args);
        else
            parallel_for(c.first, c.end, c.threads, record_worker, &args, sizeof args);
        ExpectEveryIndexOnce(rec);
        ExpectPieces(c, rec.calls());
        if (fullForm)
            ExpectBracketing(rec, c.count);
        // The caller's record is never written: every piece works on a copy.
        EXPECT_EQ(args.header.threadIndex, -7);
        EXPECT_EQ(args.header.start, -7);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelForSplit, ::testing::ValuesIn(kSplitCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The create hook is a plain function pointer with no argument for a context, so what it sees has
// to go into globals.
std::mutex g_hookMutex;
std::vector<int> g_hookCalls;

// Returning false makes the creation of that piece's thread fail; the other pieces get theirs.
bool refuse_piece_2(int pieceIndex)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hookCalls.push_back(pieceIndex);
    return pieceIndex != 2;
}

bool refuse_all(int) { return false; }

TEST_F(ParallelFor, FailedCreationRunsThatPieceOnCallerAtOnce)
{
    g_hookCalls.clear();
    parallel_for_set_create_hook(refuse_piece_2);
    Recorder rec(0, 10);
    Args args{{}, &rec, kPayload};
    parallel_for_chunked(0, 10, -1, 4, record_init, record_worker, record_finish, &args,
                         sizeof args);

    ExpectEveryIndexOnce(rec);
    std::vector<Piece> calls = rec.calls();
    std::sort(calls.begin(), calls.end(), ByStart);
    const std::vector<Piece> expected{{0, 1, 0, 2}, {1, 1, 2, 4}, {2, 0, 4, 6}, {3, 1, 6, 10}};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(rec.callsOnOtherThreads(), 3); // pieces 0, 1 and 3 had threads
    // The hook is asked once per piece in index order, and a refusal does not stop the asking for
    // later pieces.
    EXPECT_EQ(g_hookCalls, (std::vector<int>{0, 1, 2, 3}));
    ExpectBracketing(rec, 4);

    // Piece 2 ran to its end before piece 3 was even prepared.
    size_t ended2 = 0, init3 = 0;
    const std::vector<Event> events = rec.events();
    for (size_t k = 0; k < events.size(); ++k) {
        if (events[k].kind == EventKind::Ended && events[k].index == 2)
            ended2 = k;
        if (events[k].kind == EventKind::Init && events[k].index == 3)
            init3 = k;
    }
    // Only these two events are compared, since the pieces on other threads may end anywhere
    // between them. An Init of piece 3 that was never found leaves init3 at 0 and fails here.
    EXPECT_LT(ended2, init3);
}

// Threads made ahead that take pieces as parallel_for_set_threads hands
// them: each runs one piece at a time, and is free again once joined.
class ThreadsMadeAhead {
public:
    // The vector gets its final size here and is never resized: each thread keeps a reference to
    // its slot, and a slot with a mutex could not be moved anyway.
    explicit ThreadsMadeAhead(int count) : slots_(static_cast<size_t>(count))
    {
        for (Waiting& s : slots_)
            s.thread = std::thread([&s] {
                std::unique_lock lock(s.mutex);
                for (;;) {
                    // The predicate covers spurious wake-ups and also a body or quit set before
                    // this thread first came to wait.
                    s.changed.wait(lock, [&s] { return s.body != nullptr || s.quit; });
                    if (s.quit)
                        return;
                    s.id = std::this_thread::get_id();
                    void* (*body)(void*) = s.body;
                    void* arg = s.arg;
                    // The piece runs without the lock. start() locks the slots one after another
                    // in its search, so a lock held here would stall the caller until this piece
                    // had ended.
                    lock.unlock();
                    body(arg);
                    lock.lock();
                    // The slot passes from body set to done set under one lock, so start() never
                    // sees it as free before its piece has been joined.
                    s.body = nullptr;
                    s.done = true;
                    s.changed.notify_all();
                }
            });
        // Set before the functions are handed over, because start and join reach the slots through
        // it. Only one such object may be alive at a time.
        current_ = this;
        parallel_for_set_threads(&kSource);
    }
    ~ThreadsMadeAhead()
    {
        // The source is withdrawn before the threads are told to quit, so no later call can hand a
        // piece to a slot whose thread is ending.
        parallel_for_set_threads(nullptr);
        for (Waiting& s : slots_) {
            {
                // Setting quit under the lock keeps the thread from missing it between testing its
                // predicate and going to sleep.
                std::lock_guard lock(s.mutex);
                s.quit = true;
            }
            s.changed.notify_all();
            s.thread.join();
        }
    }
    ThreadsMadeAhead(const ThreadsMadeAhead&) = delete;
    ThreadsMadeAhead& operator=(const ThreadsMadeAhead&) = delete;

    // The threads that ran a piece, and how many pieces were joined.
    std::vector<std::thread::id> ran() const
    {
        // Reads the ids without locking, so call it only after the parallel call has returned:
        // joining took each slot's mutex after its id was written. Slots that never ran a piece
        // are left out.
        std::vector<std::thread::id> ids;
        for (const Waiting& s : slots_)
            if (s.id != std::thread::id())
                ids.push_back(s.id);
        return ids;
    }
    int joined = 0;

private:
    struct Waiting {
        std::thread thread;
        std::mutex mutex;
        std::condition_variable changed;
        void* (*body)(void*) = nullptr;
        void* arg = nullptr;
        bool done = false;
        bool quit = false;
        std::thread::id id;
    };

    // Gives the piece to the first free slot and returns the slot as the handle for join. False
    // means that no slot is free, and the piece then runs on the calling thread.
    static bool start(void* (*body)(void*), void* arg, void** handle)
    {
        for (Waiting& s : current_->slots_) {
            std::lock_guard lock(s.mutex);
            // A piece that has ended but is not yet joined still occupies its slot. Two threads
            // therefore take exactly two of four pieces, however quickly the first one ends, and
            // the joined count does not depend on timing.
            if (s.body || s.done)
                continue;
            s.body = body;
            s.arg = arg;
            s.changed.notify_all();
            *handle = &s;
            return true;
        }
        return false;
    }
    static void join(void* handle)
    {
        Waiting& s = *static_cast<Waiting*>(handle);
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&s] { return s.done; });
        // Clearing done is what frees the slot for another piece.
        s.done = false;
        ++current_->joined;
    }

    static inline ThreadsMadeAhead* current_ = nullptr;
    static constexpr ParallelForThreads kSource{start, join};
    std::vector<Waiting> slots_;
};

// A process that makes its threads ahead (the RAW reader) has its pieces
// run on them: as many as they are free, the rest on the calling thread,
// every one joined before the call returns; no thread is created for it.
TEST_F(ParallelFor, PiecesRunOnThreadsMadeAheadWhenGiven)
{
    // For 100 indices on 4 the share is 25, so -1 gives the fixed split and 10 the queue.
    for (const int chunk : {-1, 10}) {
        SCOPED_TRACE(chunk);
        ThreadsMadeAhead ahead(2);
        Recorder rec(0, 100);
        Args args{{}, &rec, kPayload};
        parallel_for_chunked(0, 100, chunk, 4, record_init, record_worker, record_finish, &args, sizeof args);

        ExpectEveryIndexOnce(rec);
        ExpectBracketing(rec, 4);
        EXPECT_EQ(ahead.joined, 2);
        // A thread's id is noted when it picks up its piece, so both count even if the other
        // threads emptied the queue first.
        const std::vector<std::thread::id> ran = ahead.ran();
        EXPECT_EQ(ran.size(), 2u);
        for (const Recorder::Slot& slot : rec.recorded()) {
            if (slot.kind == EventKind::Ended && !slot.onCaller) {
                EXPECT_NE(std::find(ran.begin(), ran.end(), slot.thread), ran.end()) << "a thread not made ahead";
            }
        }
        // Only the fixed split has pieces known in advance: the first two go to the two threads,
        // and the last two run on the caller with onOwnThread 0.
        if (chunk < 0) {
            std::vector<Piece> calls = rec.calls();
            std::sort(calls.begin(), calls.end(), ByStart);
            const std::vector<Piece> expected{{0, 1, 0, 25}, {1, 1, 25, 50}, {2, 0, 50, 75}, {3, 0, 75, 100}};
            EXPECT_EQ(calls, expected);
        }
    }
}

TEST_F(ParallelFor, DynamicQueueWithoutAnyThreadDrainsOnCaller)
{
    parallel_for_set_create_hook(refuse_all);
    Recorder rec(0, 100);
    Args args{{}, &rec, kPayload};
    parallel_for_chunked(0, 100, 30, 2, record_init, record_worker, record_finish, &args,
                         sizeof args);

    ExpectEveryIndexOnce(rec);
    EXPECT_EQ(rec.callsOnOtherThreads(), 0);
    std::vector<Piece> calls = rec.calls();
    std::sort(calls.begin(), calls.end(), ByStart);
    // The first failed creation runs queue 0 on the caller, which takes every chunk.
    const std::vector<Piece> expected{{0, 0, 0, 30}, {0, 0, 30, 60}, {0, 0, 60, 90}, {0, 0, 90, 100}};
    EXPECT_EQ(calls, expected);
    // Queue 1 finds no chunk left, yet still gets its threadInit and threadFinish.
    ExpectBracketing(rec, 2);
}

TEST_F(ParallelFor, UnallocatableCopiesRunWholeRangeOnCaller)
{
    // A record size whose copies cannot be had for 4 threads (the byte count
    // of the block does not even fit a size_t).
    const uint64_t absurdSize = std::numeric_limits<uint64_t>::max() / 2;
    for (const int chunk : {-1, 30}) {
        SCOPED_TRACE(chunk);
        Recorder rec(20, 120);
        Args args{{-7, -7, -7, -7}, &rec, kPayload};
        parallel_for_chunked(20, 120, chunk, 4, record_init, record_worker, record_finish, &args,
                             absurdSize);
        ExpectEveryIndexOnce(rec);
        // Either chunk would normally give four pieces here. Without copies the split is dropped
        // altogether: one piece with index 0, on the caller, its payload still intact.
        EXPECT_EQ(rec.calls(), (std::vector<Piece>{{0, 0, 20, 120}}));
        ExpectBracketing(rec, 1);
    }
}

TEST_F(ParallelFor, TraceTexts)
{
    parallel_for_trace = 1;
    {
        Recorder rec(0, 10);
        Args args{{}, &rec, kPayload};
        ::testing::internal::CaptureStderr();
        parallel_for(0, 10, 4, record_worker, &args, sizeof args);
        // The whole text can be compared because the lines come in piece order, whichever thread
        // finishes first. perThread is 10 / 4 rounded down; the last line shows the piece that
        // takes the rest.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "START=0 END=10 perThread=2\n"
                  "----> 0: 0 - 2\n"
                  "----> 1: 2 - 4\n"
                  "----> 2: 4 - 6\n"
                  "----> 3: 6 - 10\n");
    }
    {
        Recorder rec(0, 100);
        Args args{{}, &rec, kPayload};
        ::testing::internal::CaptureStderr();
        parallel_for_chunked(0, 100, 30, 2, nullptr, record_worker, nullptr, &args, sizeof args);
        const std::string out = ::testing::internal::GetCapturedStderr();
        // rfind with position 0 is a starts-with test. The text after "scheds=" is left unchecked;
        // below, the EXIT lines are counted wherever they stand, one for each of the two queue
        // threads.
        EXPECT_EQ(out.rfind("START=0 END=100 perThread=50\nscheds=", 0), 0u) << out;
        size_t exits = 0;
        for (size_t pos = out.find("EXIT\n"); pos != std::string::npos;
             pos = out.find("EXIT\n", pos + 1))
            ++exits;
        EXPECT_EQ(exits, 2u) << out;
    }
}

// The indexed form of parallel_for_bands: every band gets its own index,
// 0 .. bands-1 in range order, also when its thread could not be created
// (it then runs on the caller), so per-band scratch is never shared.
TEST_F(ParallelFor, BandsNameTheirScratchByIndex)
{
    for (bool refuse : {false, true}) {
        parallel_for_set_create_hook(refuse ? refuse_piece_2 : nullptr);
        // Each band writes only the element of its own index, so no lock is needed. A band that
        // never ran leaves its -1 behind, and one run twice shows in the count of calls.
        std::vector<Piece> seen(4, Piece{-1, 0, 0, 0});
        std::atomic<int> calls{0};
        parallel_for_bands(4, 10, [&](int band, int32_t first, int32_t end) {
            ++calls;
            seen[static_cast<size_t>(band)] = Piece{band, 0, first, end};
        });
        const std::vector<Piece> expected{{0, 0, 0, 2}, {1, 0, 2, 4}, {2, 0, 4, 6}, {3, 0, 6, 10}};
        EXPECT_EQ(seen, expected) << (refuse ? "with band 2 refused a thread" : "");
        EXPECT_EQ(calls.load(), 4);
    }
    int single = -1;
    parallel_for_bands(1, 5, [&](int band, int32_t, int32_t) { single = band; });
    EXPECT_EQ(single, 0);
}

TEST_F(ParallelFor, ProcessorCountWithinLimits)
{
    const int n = engine_processor_count();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, kMaxEngineThreads);
}

// The count follows the processors this process may use, not the machine's:
// narrowed to one and then two processors (when there are two), it says 1
// and 2. The calling thread's affinity is put back afterwards.
TEST_F(ParallelFor, ProcessorCountFollowsTheAffinity)
{
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> cpus;
    // Takes processors from the allowed set, whose numbers need not start at 0. With only one
    // allowed, the loop below runs just once.
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &saved))
            cpus.push_back(c);
    ASSERT_FALSE(cpus.empty());
    for (size_t allowed = 1; allowed <= cpus.size(); ++allowed) {
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (size_t i = 0; i < allowed; ++i)
            CPU_SET(cpus[i], &narrow);
        ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
        EXPECT_EQ(engine_processor_count(), static_cast<int>(allowed));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(engine_processor_count(), std::min(CPU_COUNT(&saved), kMaxEngineThreads));
}

// The one thread-floor rule, worked by hand: at most the threads asked for,
// one item a thread, and the floor's pixels a thread; never fewer than one.
struct ThreadCountCase {
    const char* name;
    int nThreads;
    int64_t items;
    int64_t itemPixels;
    int64_t floor;
    int expected;
};

void PrintTo(const ThreadCountCase& c, std::ostream* os) { *os << c.name; }

class EngineThreadCount : public ::testing::TestWithParam<ThreadCountCase> {};

TEST_P(EngineThreadCount, FollowsTheFloor)
{
    const ThreadCountCase& c = GetParam();
    EXPECT_EQ(engine_thread_count(c.nThreads, c.items, c.itemPixels, c.floor), c.expected);
}

// Each result is the smallest of threads, items and total pixels / floor rounded down, but at
// least 1. Two threads need 32768 pixels: 2 x 16383 = 32766 falls short, 2 x 16384 just reaches
// it. OwnFloor has 64 x 65536 = 4194304 pixels over 1048576, which is 4. A width of 0 counts as 1,
// so 40000 items give 40000 / 16384 = 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineThreadCount,
    ::testing::Values(
        ThreadCountCase{"Photo24MpRows", 8, 4000, 6000, kMinPixelsPerThread, 8},
        ThreadCountCase{"FloorDecides", 8, 100, 500, kMinPixelsPerThread, 3},      // 50000 / 16384
        ThreadCountCase{"JustBelowTwoThreads", 8, 2, 16383, kMinPixelsPerThread, 1},
        ThreadCountCase{"ExactlyTwoThreads", 8, 2, 16384, kMinPixelsPerThread, 2},
        ThreadCountCase{"OneItemAThread", 8, 3, 1 << 20, kMinPixelsPerThread, 3},
        ThreadCountCase{"ThumbnailStaysHere", 8, 80, 120, kMinPixelsPerThread, 1},
        ThreadCountCase{"NoWork", 8, 0, 6000, kMinPixelsPerThread, 1},
        ThreadCountCase{"NegativeItems", 8, -5, 6000, kMinPixelsPerThread, 1},
        ThreadCountCase{"ZeroWidthCountsOnePixel", 8, 40000, 0, kMinPixelsPerThread, 2},
        ThreadCountCase{"NoThreadsAsked", 0, 4000, 6000, kMinPixelsPerThread, 1},
        ThreadCountCase{"OwnFloor", 8, 64, 65536, int64_t{1} << 20, 4}),
    [](const ::testing::TestParamInfo<ThreadCountCase>& c) { return std::string(c.param.name); });

// The banded form covers [0, count) once, in contiguous bands, one a thread,
// never more bands than indices; with one band it runs on the calling thread.
TEST_F(ParallelFor, BandsCoverTheRangeOnce)
{
    struct Case {
        int nThreads;
        int32_t count;
        size_t bands;
    };
    // Zero threads act as one, three indices on eight threads make three bands, and an empty range
    // makes no call at all.
    for (const Case c : {Case{4, 1000, 4}, Case{8, 3, 3}, Case{1, 50, 1}, Case{0, 50, 1}, Case{5, 0, 0}}) {
        std::vector<std::atomic<int>> visits(static_cast<size_t>(std::max(c.count, 1)));
        std::mutex m;
        std::vector<std::pair<int32_t, int32_t>> seen;
        std::vector<std::thread::id> ids;
        parallel_for_bands(c.nThreads, c.count, [&](int32_t a, int32_t b) {
            for (int32_t i = a; i < b; ++i)
                visits[static_cast<size_t>(i)].fetch_add(1);
            // The bands run at the same time and share these two vectors, unlike the counters,
            // which are atomic.
            std::lock_guard<std::mutex> lock(m);
            seen.emplace_back(a, b);
            ids.push_back(std::this_thread::get_id());
        });
        ASSERT_EQ(seen.size(), c.bands) << c.nThreads << " threads, " << c.count;
        std::sort(seen.begin(), seen.end());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_LT(seen[i].first, seen[i].second);
            // Once sorted, each band must begin where the one before ended, which rules out both
            // gaps and overlaps.
            EXPECT_EQ(seen[i].first, i == 0 ? 0 : seen[i - 1].second);
        }
        if (!seen.empty()) {
            EXPECT_EQ(seen.back().second, c.count);
        }
        for (int32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(visits[static_cast<size_t>(i)].load(), 1) << i;
        if (c.bands == 1) {
            EXPECT_EQ(ids[0], std::this_thread::get_id());
        }
    }
}


// The queued form covers [0, count) once, and a slot is never in use on two
// threads at once (it names a thread's scratch): also with a chunk larger
// than a thread's share, with fewer indices than threads and with a thread
// the system refused (its pieces then run on the caller).
TEST_F(ParallelFor, QueueCoversTheRangeOnceWithExclusiveSlots)
{
    struct Case {
        int nThreads;
        int32_t count;
        int32_t chunk;
        bool refuse;
    };
    for (const Case c : {Case{4, 1000, 7, false}, Case{4, 1000, 7, true}, Case{4, 10, 100, false}, Case{8, 3, 1, false},
                         Case{1, 50, 5, false}, Case{3, 0, 1, false}}) {
        parallel_for_set_create_hook(c.refuse ? refuse_piece_2 : nullptr);
        std::vector<std::atomic<int>> visits(static_cast<size_t>(std::max(c.count, 1)));
        std::vector<std::atomic<int>> busy(static_cast<size_t>(std::max(c.nThreads, 1)));
        std::atomic<int> clashes{0}, badSlots{0}, pieces{0};
        parallel_for_queue(c.nThreads, c.count, c.chunk, [&](int slot, int32_t a, int32_t b) {
            ++pieces;
            // Slots must stay below both the thread count and the index count, so that scratch
            // sized by the smaller one is enough. A bad slot returns before it can index busy out
            // of bounds.
            if (slot < 0 || slot >= std::min(c.nThreads, c.count)) {
                ++badSlots;
                return;
            }
            // exchange sets the mark and returns the old one in a single step, so a value other
            // than 0 proves that another call is still inside this slot.
            if (busy[static_cast<size_t>(slot)].exchange(1) != 0)
                ++clashes;
            for (int32_t i = a; i < b; ++i)
                visits[static_cast<size_t>(i)].fetch_add(1);
            // Long enough for another thread to take its next piece meanwhile.
            std::this_thread::yield();
            busy[static_cast<size_t>(slot)].store(0);
        });
        parallel_for_set_create_hook(nullptr);
        const std::string name = std::to_string(c.nThreads) + " threads, " + std::to_string(c.count) + " indices";
        EXPECT_EQ(badSlots.load(), 0) << name;
        EXPECT_EQ(clashes.load(), 0) << name;
        for (int32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(visits[static_cast<size_t>(i)].load(), 1) << name << ", index " << i;
        // Holds for the two cases of 1000 indices on 4 threads: 7 is below the share of 250, and
        // chunks of 7 make 143 pieces. More pieces than threads shows that the range was not
        // simply cut into one share each.
        if (c.count > 0 && c.nThreads >= 2 && c.chunk < c.count / c.nThreads) {
            EXPECT_GT(pieces.load(), c.nThreads) << name << ": pieces of the chunk's size";
        }
    }
}

} // namespace
