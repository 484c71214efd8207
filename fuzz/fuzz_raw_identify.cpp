// RAW identification: LibRaw's identification with our checks of where the
// image data lies, and the description made from it (or, when LibRaw does not
// accept the file, our DNG layer's or LibRaw's plain description), with the
// file's Exif colour space and largest preview, all in the RAW reader's
// process as the program reads them (raw_reader.h): LibRaw's own faults end
// only the reader, while a sanitizer report about our code in the reader
// ends this target, and the reader's coverage guides the fuzzer. The file
// carries an extension its bytes choose (tvfuzz::raw_extension): a TIFF
// structure .dng or a camera's (.cr2, .nef, .arw), which must not change
// which reader reads it; .cr3 or .raw otherwise.
#include "fuzz_file.h"

#include "imageio/imageio.h"

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvfuzz::limit_raw_reader();
    const char* path = tvfuzz::put_raw(data, size);
    if (!path)
        return -1;
    RawInfo info{};
    RawColorInfo color{};
    color.words[0] = static_cast<float>(size % 4);
    RawFileFacts facts;
    read_raw_description(path, &color, &info, &facts);
    return 0;
}
