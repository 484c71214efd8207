// RAW identification: LibRaw's identification with our checks of where the
// image data lies, and the description made from it (or, when LibRaw does not
// accept the file, our DNG layer's or LibRaw's plain description). The file
// carries the extension its first bytes suggest (.dng, .cr3, .raw).
#include "fuzz_file.h"

#include "imageio/imageio.h"

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = tvfuzz::put_raw(data, size);
    if (!path)
        return -1;
    RawInfo info{};
    RawColorInfo color{};
    color.words[0] = static_cast<float>(size % 4);
    getRawInfo(path, &color, &info);
    return 0;
}
