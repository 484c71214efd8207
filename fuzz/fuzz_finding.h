// A finding of a target's own oracle (two developments that differ, a kept
// preview unlike a plain render), said where the fuzz log holds it.
//
// The scripts run the targets with libFuzzer's -close_fd_mask=3: standard
// error is closed, and only the sanitizers' reports (and libFuzzer's own
// lines) come through. A reason printed to standard error was lost, and the
// log read as a plain "deadly signal"; the sanitizer's own channel carries
// it. Its line begins with kFindingMark, by which fuzz/smoke and
// fuzz/campaign name the report (fuzz/targets.sh, TV_FUZZ_FINDING_LINE).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void __sanitizer_report_error_summary(const char* text) __attribute__((weak));

namespace tvfuzz {

inline constexpr char kFindingMark[] = "finding: ";

[[noreturn]] inline void finding(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline void finding(const char* format, ...)
{
    char text[1024];
    const size_t mark = sizeof kFindingMark - 1;
    std::memcpy(text, kFindingMark, mark);
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + mark, sizeof text - mark, format, args);
    va_end(args);
    if (__sanitizer_report_error_summary)
        __sanitizer_report_error_summary(text);
    else
        std::fprintf(stderr, "%s\n", text);
    std::abort();
}

} // namespace tvfuzz
