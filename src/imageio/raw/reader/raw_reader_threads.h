// The threads a RAW reader's call runs on, made before the reader may make
// no more (raw_reader_confine.h: forbid_new_threads).
//
// A development runs on two sets of threads, and nothing else in the
// reader makes any (describing a file and reading its preview make none;
// counted with strace on the CR2 and the DNG of the test data):
//  - LibRaw's OpenMP team: its parallel loops (interpolation, and the
//    decoders of some formats) run on OpenMP's pool, whose threads the
//    first loop of the reader's main thread starts and later loops reuse;
//    one thread fewer than engine_processor_count() (the main thread is
//    the team's first), or than OMP_NUM_THREADS where that asks for fewer;
//  - the engine's passes (our interpolation, colour conversion, output
//    curve: parallel_for), which would create and join threads of their
//    own in every pass, 72 of them for the CR2, at most one fewer than
//    engine_processor_count() at once besides the calling one, which now
//    take threads made here instead.
// So a developing reader runs at most 2 x processors - 1 threads (15 on
// the 8 of the test machine, where it ran up to 16 at once before, and
// made 79 in all), however many OMP_NUM_THREADS asks for; the others run
// only their main thread. Their stacks are counted as they stand once
// made, with the rest of what the reader has mapped, outside the memory
// its call is given (raw_reader_serve.cpp: limit_address_space).
//
// OpenMP's pool keeps its threads for a later loop of its own size or a
// smaller one of a single thread; a loop of 2 to n-1 threads would let the
// others go, and the next full loop would make them again, which the filter
// does not allow (the reader ends with SIGSYS): LibRaw 0.20's loops take
// the default size (each of the 28 in Debian's libraw_r.so.20 passes 0 for
// it), and the reader holds every loop to one level and a fixed size,
// whatever OMP_NESTED, OMP_MAX_ACTIVE_LEVELS or OMP_DYNAMIC say.
#pragma once

namespace tv::rawreader {

// Makes the call's threads: for a development (and LibRaw's own road,
// which develops), OpenMP's team, when LibRaw runs one, and the engine's
// pieces' threads, which parallel_for takes from then on; none otherwise.
void make_call_threads(bool develops);

} // namespace tv::rawreader
