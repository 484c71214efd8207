/*
 * Keeps settings in one sorted map whose values are a string, an integer or a list of numbers, and
 * builds the joined keys that stand for dictionary entries. A setter replaces value and type
 * together; a getter answers only for the type last stored, so a mismatch reads like a missing
 * key.
 */
#include "app/common/user_defaults.h"

namespace tv {

std::string dictionary_entry_key(const std::string& dictionary, const std::string& entry)
{
    return dictionary + "/" + entry;
}

std::optional<int> integerInDictionary(const UserDefaults& defaults, const std::string& dictionary,
                                       const std::string& entry)
{
    return defaults.integerForKey(dictionary_entry_key(dictionary, entry));
}

std::optional<std::string> MemoryUserDefaults::stringForKey(const std::string& key) const
{
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    // get_if gives null when another type is stored: after setInteger("Crop", 1) this returns
    // nothing, not "1".
    if (const auto* s = std::get_if<std::string>(&it->second))
        return *s;
    return std::nullopt;
}

std::optional<int> MemoryUserDefaults::integerForKey(const std::string& key) const
{
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    if (const auto* i = std::get_if<int>(&it->second))
        return *i;
    return std::nullopt;
}

std::vector<double> MemoryUserDefaults::numbersForKey(const std::string& key) const
{
    auto it = values_.find(key);
    if (it == values_.end())
        return {};
    if (const auto* v = std::get_if<std::vector<double>>(&it->second))
        return *v;
    return {};
}

void MemoryUserDefaults::setString(const std::string& key, const std::string& value) { values_[key] = value; }
void MemoryUserDefaults::setInteger(const std::string& key, int value) { values_[key] = value; }
void MemoryUserDefaults::setNumbers(const std::string& key, const std::vector<double>& value) { values_[key] = value; }
void MemoryUserDefaults::removeKey(const std::string& key)
{
    // As the settings file does: a key also names the group of "key/..." entries.
    values_.erase(key);
    // The slash keeps neighbours out: removing "Crop" takes "Crop/x" but leaves "CropArea". Keys
    // sharing the prefix stand together in the sorted map, so the loop can stop at the first one
    // without it.
    const std::string group = key + "/";
    for (auto it = values_.lower_bound(group); it != values_.end() && it->first.compare(0, group.size(), group) == 0;)
        it = values_.erase(it);
}

} // namespace tv
