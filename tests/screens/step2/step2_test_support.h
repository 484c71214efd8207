// What the Step 2 window tests share: a controller set up as the workflow
// sets it up, for preview buffers of w x h that are the whole photo (every
// preview level shows all of it), with the application's window hooks
// (styling, placement, presets, help).
#pragma once

#include "app/common/hdr_image_document.h"
#include "screens/step2/adjustment_window_setup.h"
#include "screens/step2/image_adjustment_controller.h"

#include <memory>

namespace tvtest {

struct Step2Setup {
    int width = 0;
    int height = 0;
    int photos = 3;
    int level = 0;                  // the preview level the window opens at
    double minLevel = 0.0, maxLevel = 0.0;
};

// The document must hold the preview buffers already; the window is loaded.
inline std::unique_ptr<tv::ImageAdjustmentController> open_step2(tv::UserDefaults& defaults,
                                                                 tv::ZQHdrImageDocument& doc, const Step2Setup& s)
{
    auto c = std::make_unique<tv::ImageAdjustmentController>(defaults);
    c->hooks() = tv::step2_window_hooks();
    c->setIsRealtorEdition(0);
    c->setImageCount(s.photos);
    c->setOrigImageDim({double(s.width), double(s.height)});
    c->setIndexBasePhoto(1);
    c->setBiggestPreviewDim({double(s.width), double(s.height)});
    tv::ImageDims dims;
    dims.width = s.width;
    dims.height = s.height;
    dims.samplesPerPixel = 3;
    dims.bitsIn = dims.bitsOut = 8;
    dims.previewLevel = s.level;
    c->setImageDimsData(dims);
    c->setMinMaxPreviewSize(s.minLevel, s.maxLevel);
    c->pointToZQDocInfo(&doc);
    c->window();
    return c;
}

} // namespace tvtest
