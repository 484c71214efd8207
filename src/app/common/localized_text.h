// The program's texts that name something (a file, a folder, a reason) are
// looked up by their English text with "%@" where each name goes, so that a
// translation may place the names anywhere, and then filled.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace tv {

// Fills the "%@" placeholders of a localised text in order; placeholders
// beyond the values stay as they are, and a value's own "%@" is not filled.
std::string fill_placeholders(std::string text, std::initializer_list<std::string> values);

// Fills the named fields of a localised text ("%w", two characters each,
// the first of each name only), for texts whose translations may put their
// numbers in another order than the English.
std::string fill_named_fields(std::string text,
                              std::initializer_list<std::pair<const char*, std::string>> fields);

} // namespace tv
