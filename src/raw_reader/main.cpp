// tonalvista-raw-reader: reads one camera RAW file for the program, in a
// process of its own (imageio/raw/raw_reader.h says why). The program starts
// it with the request's socket and the shared block on descriptors 3 and 4;
// it answers that one request and ends.
#include "imageio/imageio.h"

#ifdef TV_RAW_READER_COVERAGE
// The fuzzing build's coverage counters of this program (its code is
// instrumented, but no fuzzer runs in it): the sanitizer's runtime tells
// where they are, and they are left for the client once it has answered.
namespace {
char* gCountersStart = nullptr;
char* gCountersEnd = nullptr;
} // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(char* start, char* end)
{
    gCountersStart = start;
    gCountersEnd = end;
}
#endif

int main(int argc, char** argv)
{
    const int status = tv::raw_reader_serve(argc, argv);
#ifdef TV_RAW_READER_COVERAGE
    tv::raw_reader_leave_coverage(gCountersStart, gCountersEnd);
#endif
    return status;
}
