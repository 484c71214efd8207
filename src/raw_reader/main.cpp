// tonalvista-raw-reader: reads one camera RAW file for the program, in a
// process of its own (imageio/raw/raw_reader.h says why). The program starts
// it with the request's socket and the shared block on descriptors 3 and 4;
// it answers that one request and ends.
#include "imageio/imageio.h"

#include <unistd.h>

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

// Memory the heap hands out, filled whole with a byte of this reader's own
// (its process number's lowest): a development that shows memory nothing
// wrote then differs between two readers, and the fuzz targets, which
// develop each file twice, report it (fuzz/fuzz_file.h). The address
// sanitizer's own fill (the first 4 KB, always the same byte) made the
// leftovers of one reader the same as another's. Asked before main, while
// nothing may be allocated: no library call but getpid.
extern "C" const char* __asan_default_options()
{
    static char options[] = "malloc_fill_byte=000:max_malloc_fill_size=2147483647";
    unsigned byte = unsigned(getpid()) & 0xFF;
    for (int i = 19; i >= 17; --i, byte /= 10)
        options[i] = char('0' + byte % 10);
    return options;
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
