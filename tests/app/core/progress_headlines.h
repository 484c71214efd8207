// The headlines ("Loading ...", merging, tone mapping) that the workflow's
// stages posted as "progressReportUpdated", in the order they came.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <string>
#include <vector>

namespace tvtest {

inline std::vector<std::string> progress_headlines(const tv::NotificationRecorder& r)
{
    std::vector<std::string> out;
    for (const tv::Notification& n : r.notifications())
        if (const std::string* t = n.text(tv::kProgressText))
            out.push_back(*t);
    return out;
}

} // namespace tvtest
