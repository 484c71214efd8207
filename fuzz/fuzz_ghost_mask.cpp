// Ghost-mask files: the header, then the selections into arrays sized from
// the header's selection and point counts, as the deghosting step sizes them.
#include "fuzz_file.h"

#include "imageio/imageio.h"

#include <memory>

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = tvfuzz::put_file(data, size);
    if (!path)
        return -1;

    int w = 0, h = 0, n = 0;
    const int total = get_mask_info(path, &w, &h, &n);
    // A selection takes at least " S0 E0 P0 C" and a point "0,0 ": counts the
    // file cannot hold are a damaged file's, refused before allocating.
    if (total < 0 || n < 0 || static_cast<size_t>(n) > size || static_cast<size_t>(total) > size)
        return 0;
    // Exactly the sizes announced (new int[0] is a real, empty block), so any
    // write past them is reported.
    std::unique_ptr<int[]> eValues(new int[static_cast<size_t>(n)]);
    std::unique_ptr<int[]> pointCounts(new int[static_cast<size_t>(n)]);
    std::unique_ptr<int[]> points(new int[2 * static_cast<size_t>(total)]);
    get_mask_data(path, eValues.get(), pointCounts.get(), points.get());
    return 0;
}
