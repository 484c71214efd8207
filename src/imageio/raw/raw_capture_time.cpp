#include "imageio/raw/raw_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tv {

// YYYY:MM:DD HH:MM:SS of the local calendar time (0 gives the epoch). A
// year outside four digits cannot be written in 19 characters; it is clamped.
void format_capture_time(int64_t timestamp, char* dst)
{
    const time_t t = time_t(timestamp);
    struct tm tmv {};
    if (!localtime_r(&t, &tmv))
        std::memset(&tmv, 0, sizeof tmv);
    const int year = std::clamp(tmv.tm_year + 1900, 0, 9999);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", year, std::clamp(tmv.tm_mon + 1, 0, 99),
                  std::clamp(tmv.tm_mday, 0, 99), std::clamp(tmv.tm_hour, 0, 99), std::clamp(tmv.tm_min, 0, 99),
                  std::clamp(tmv.tm_sec, 0, 99));
    std::memset(dst, 0, RawInfo::kCaptureTimeSize);
    std::memcpy(dst, buf, 19);
}

bool raw_capture_time_unknown(const RawInfo& info)
{
    char epoch[RawInfo::kCaptureTimeSize];
    format_capture_time(0, epoch);
    return std::memcmp(epoch, info.capture_time(), RawInfo::kCaptureTimeSize) == 0 || info.capture_time()[0] == 0;
}

} // namespace tv
