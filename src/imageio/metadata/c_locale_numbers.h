// Number text in files, always in the C locale.
//
// The application sets the process locale from the environment, so printf and
// scanf would write "70,0" for a German user and read "70.0" back as 70 with
// the rest left over. Every number that goes into or comes out of a file
// (settings packets, headers, mask files) goes through these two helpers
// instead: they are built on std::to_chars / std::from_chars, which never
// consult any locale, and they reproduce the printf / scanf texts the file
// formats were defined with.
#pragma once

#include <string>

namespace tv {

// Appends value as printf("%.<precision>f") prints it in the C locale
// (fixed notation, correctly rounded; "nan", "-nan", "inf", "-inf" for values
// that are not finite). The text grows as needed: 1e38 with precision 1 gives
// its 39 digits, never a cut or overflowing line.
void append_c_fixed(std::string& out, double value, int precision);

// Same as append_c_fixed, as a new string.
std::string format_c_fixed(double value, int precision);

// Reads a number at [first, last) the way scanf("%f") does in the C locale:
// leading white space skipped, an optional sign, decimal digits with an
// optional point and exponent, or "inf", "infinity", "nan". On success stores
// the value correctly rounded to float, sets *end (when end is not null) past
// the last character used and returns true. Returns false, storing nothing,
// when no number starts there or when it lies beyond the float range (scanf
// would give an infinity for those; no file of ours means one).
bool parse_c_float(const char* first, const char* last, float* value, const char** end = nullptr);

// Reads a decimal integer the way scanf("%d") does in the C locale (leading
// white space, an optional sign, digits). Values outside the int range are
// refused (scanf leaves them undefined).
bool parse_c_int(const char* first, const char* last, int* value, const char** end = nullptr);

} // namespace tv
