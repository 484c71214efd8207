// The preview merge after Next, as a job for a worker: the selected photos
// decoded at preview size, merged, and the preview ghost mask made, all on
// a scratch copy of the set's document, which the workflow adopts on the
// main thread once the job is done.
//
// Threads: run() on the worker alone; it reads nothing but the job. Its
// status texts are localised and formatted on the worker and handed to
// `status` by value, which carries them to the main thread.
// Progress: the merge's own stages through the notification centre, posted
// from the job (SenderScope), so that its progress window follows this job
// alone.
#pragma once

#include "app/common/hdr_image_document.h"
#include "app/common/list_layout.h"
#include "app/common/photo_services.h"
#include "app/common/preview_merge.h"
#include "app/common/user_defaults.h"

#include <functional>
#include <string>
#include <vector>

namespace tv {

// What the Step 1 status says while the preview photos load, shown at once
// when Next starts them.
inline constexpr const char* kLoadingImages = "Loading images...";

// The status (localised) as a photo's preview load starts: for a RAW photo
// "Loading RAW file %@..." with its file name (preview_short_name), for any
// other "Loading images...".
std::string preview_loading_status(const SourcePhoto& photo);

struct PreviewMergeJob {
    PhotoServices* services = nullptr;
    ZQHdrImageDocument doc;
    MemoryUserDefaults settings;
    Size preview;
    int32_t processorCount = 1;
    int32_t alignType = kAlignNone;
    bool noiseReduction = false;
    bool needDeghost = false;
    // Shows a status text (localised) in the Step 1 window and its progress
    // window; called on the worker with each text that differs from the one
    // before, kLoadingImages being shown already.
    std::function<void(const std::string&)> status;
    // Replaces the merge (Workflow::Seams::previewMerge): the HDR of the
    // loaded photos, or null.
    std::function<SharedBytes(const std::vector<MergePhoto>&)> mergeSeam;

    bool merged = false;
    PhotoFailure failed; // the photo that could not be decoded, and why
    Bytes profile;
    std::vector<ByteVector> records;
    int photoCount = 0;

    void run();
};

} // namespace tv
