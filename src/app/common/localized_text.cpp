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

} // namespace tv
