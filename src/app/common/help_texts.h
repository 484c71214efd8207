// The contextual help texts: one short English paragraph per setting, shown
// when the pointer rests over a control (the merge options dialog, Step 2).
// The English text is also the translation key, so a translation file maps
// English to another language and a missing translation shows the English.
// Plain C++: the Qt side passes QCoreApplication::translate as the
// translator (contextual_help.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// Translates an English text; an empty answer means "no translation".
using HelpTranslator = std::function<std::string(std::string_view english)>;

// The English text of a help key (keys compare exactly, "Brightness Boost"
// with its blank); nothing for an unknown key, "" for an empty key. The
// preset buttons' keys "PresetButtonsSinglePhoto" and
// "PresetButtonsBracketed" give the text of "PresetButtons".
std::optional<std::string> contextual_help_english(std::string_view key);

// The text shown for a key: "" for an empty or unknown key; the two
// SelectiveTool keys composed of two texts; otherwise the English text with
// ".  " made ". " (except DeghostingStrength2, which keeps its two blanks),
// translated. Without a translator the engine's localized_string is used.
std::string contextual_help_for(std::string_view key, const HelpTranslator& translate = {});

// The text without its last sentence: positions L-1 down to 11 are scanned
// for full stops, and at the second one found the text is cut after it;
// with fewer than two there, the text is returned whole.
std::string remove_last_sentence_from(const std::string& text);

// The first paragraph of a text (up to the first blank line); a single blank
// when that is empty. The merge options dialog shows only this of "Deghost".
std::string first_paragraph(const std::string& text);

// "de", "fr" or "ja" when the first preferred language starts with it (two
// letters, any case), else nothing.
std::optional<std::string> preferred_language_supported(const std::vector<std::string>& preferredLanguages);

// Every help key, in lookup order (the two composed keys are not among them).
const std::vector<std::string_view>& contextual_help_keys();

} // namespace tv
