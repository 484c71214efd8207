// A set's Step 1 model over photos described by the fake photo service, with
// defaults in memory and the alerts it shows recorded: the base of tests
// that list photos and go on with them.
#pragma once

#include "app/shell/image_selection_model.h"
#include "fake_photo_services.h"

namespace tvtest {

struct FakeSet {
    FakePhotoServices services;
    tv::MemoryUserDefaults defaults;
    tv::ImageSelectionModel model{services, defaults};
    tv::RecordingAlertSink alerts;
};

} // namespace tvtest
