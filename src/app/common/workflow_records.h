// The records the workflow keeps and hands around: the decoded photo, the
// thumbnail result, the RAW conversion settings and the worker arguments
// (the image record `imageDimsData` is the engine's ImageDims). Plain data;
// the operations that fill them live beside the controller.
#pragma once

#include "imageio/imageio.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tv {

using Bytes = std::vector<uint8_t>;
// Pixel buffers are shared read-only once made: a set's photos pass through
// several stages, and a silent copy of a full-size photo costs hundreds of MB.
using SharedBytes = std::shared_ptr<const Bytes>;

// The decoded-photo dictionary.
struct DecodedPhoto {
    int32_t wImage = 0;
    int32_t hImage = 0;
    int32_t sppImage = 0;
    int32_t bpsImage = 8;
    SharedBytes imageBufData;
    // The profile the photo's description accepted (PhotoDescription: one
    // rule wherever a photo is read), not read from the file again; none
    // when it accepted none.
    std::optional<Bytes> colorSyncProfileData;
};

// What a thumbnail pass gives: one 8-bit thumbnail per photo that could be read.
struct ThumbnailResult {
    std::vector<Bytes> ThumbImageDataArr;
};

// RAW conversion settings (`rawConversionDico`); the conversion type is
// required (an absent one makes the development fail).
struct RawConversion {
    std::optional<int32_t> ConversionType;
    int32_t Temperature = 0;
    int32_t OutputColorSpace = 1;
    int32_t FlipNeeded = 0;
    int32_t HighlightRecoveryNeeded = 0;
};

// Worker arguments; absent flags mean YES.
struct WorkerArguments {
    std::optional<bool> needLoadAndAlignAtFullRes;
    std::optional<bool> needNR;
    SharedBytes mergedHdrData;
    std::vector<SharedBytes> selectedSourceOrig;
    bool loadAndAlign() const { return needLoadAndAlignAtFullRes.value_or(true); }
    bool noiseReduction() const { return needNR.value_or(true); }
};

// The processor count one controller keeps: the online count limited to
// 0..32; a failed read keeps `previous`.
int32_t read_processor_count(int32_t previous);

} // namespace tv
