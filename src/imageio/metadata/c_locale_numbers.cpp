#include "imageio/metadata/c_locale_numbers.h"

#include <cfloat>
#include <climits>
#include <charconv>
#include <cmath>
#include <system_error>

namespace tv {

namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// scanf accepts an explicit '+', from_chars does not: strip it here, but
// never in front of a second sign ("+-1" is no number for scanf either).
const char* skip_space_and_plus(const char* p, const char* last, bool* negative) {
    while (p < last && is_c_space(*p))
        ++p;
    *negative = false;
    if (p < last && (*p == '+' || *p == '-')) {
        *negative = (*p == '-');
        ++p;
    }
    return p;
}

} // namespace

void append_c_fixed(std::string& out, double value, int precision) {
    if (precision < 0)
        precision = 6; // printf's own default
    // Room for the widest finite double in fixed notation: sign, 309 integer
    // digits, point and the requested fraction digits.
    const size_t room = static_cast<size_t>(DBL_MAX_10_EXP) + 4 + static_cast<size_t>(precision);
    const size_t old = out.size();
    out.resize(old + room);
    char* first = out.data() + old;
    const auto res = std::to_chars(first, first + room, value, std::chars_format::fixed, precision);
    // The room above always suffices; keep the string sane if it ever did not.
    out.resize(res.ec == std::errc() ? static_cast<size_t>(res.ptr - out.data()) : old);
}

std::string format_c_fixed(double value, int precision) {
    std::string s;
    append_c_fixed(s, value, precision);
    return s;
}

bool parse_c_float(const char* first, const char* last, float* value, const char** end) {
    if (first == nullptr || last == nullptr || value == nullptr || first >= last)
        return false;
    bool negative = false;
    const char* p = skip_space_and_plus(first, last, &negative);
    if (p >= last || *p == '+' || *p == '-')
        return false;
    float v = 0.0f;
    const auto res = std::from_chars(p, last, v, std::chars_format::general);
    if (res.ec != std::errc())
        return false;
    *value = negative ? -v : v;
    if (end != nullptr)
        *end = res.ptr;
    return true;
}

bool parse_c_int(const char* first, const char* last, int* value, const char** end) {
    if (first == nullptr || last == nullptr || value == nullptr || first >= last)
        return false;
    bool negative = false;
    const char* p = skip_space_and_plus(first, last, &negative);
    if (p >= last || *p < '0' || *p > '9')
        return false;
    // Read the magnitude one wider than int so that INT_MIN still fits.
    long long magnitude = 0;
    const auto res = std::from_chars(p, last, magnitude, 10);
    if (res.ec != std::errc())
        return false;
    const long long v = negative ? -magnitude : magnitude;
    if (v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    if (end != nullptr)
        *end = res.ptr;
    return true;
}

} // namespace tv
