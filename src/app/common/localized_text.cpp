#include "app/common/localized_text.h"

namespace tv {

std::string fill_placeholders(std::string text, std::initializer_list<std::string> values)
{
    size_t from = 0;
    for (const std::string& v : values) {
        const auto at = text.find("%@", from);
        if (at == std::string::npos)
            break;
        text.replace(at, 2, v);
        from = at + v.size();
    }
    return text;
}

std::string fill_named_fields(std::string text, std::initializer_list<std::pair<const char*, std::string>> fields)
{
    for (const auto& [key, value] : fields)
        if (const size_t at = text.find(key); at != std::string::npos)
            text.replace(at, 2, value);
    return text;
}

} // namespace tv
