// Settings packets and preset files: the packet parser in each of its modes
// (lens, method code, the settings of the method found and of one other), the
// namespace count, the insertion of our settings into a foreign packet, and a
// preset file read whole.
#include "fuzz_file.h"

#include "imageio/imageio.h"

#include <cstring>
#include <vector>

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The same bytes serve as a preset file at the end.
    const char* path = tvfuzz::put_file(data, size);
    if (!path)
        return -1;

    // The parser takes zero-terminated text, the length counting the zero.
    std::vector<char> text(size + 1);
    if (size)
        std::memcpy(text.data(), data, size);
    text[size] = '\0';

    char lens[64];
    parse_xmp_settings(kParseLens, text.size(), text.data(), lens, sizeof lens, nullptr);
    const int method = parse_xmp_settings(kParseMethodCode, text.size(), text.data(), nullptr, 0, nullptr);
    MethodParams params{};
    if (method >= 1 && method <= 15)
        parse_xmp_settings(method, text.size(), text.data(), nullptr, 0, &params);
    // A method the packet does not hold must be refused, whatever it holds.
    parse_xmp_settings(method == 2 ? 1 : 2, text.size(), text.data(), nullptr, 0, &params);
    count_settings_namespaces(text.size(), text.data());

    // Our settings placed into the packet as it stands, with the room a
    // writer leaves.
    const int inner = method >= 1 && method <= 15 ? method : 1;
    const int need = insert_settings_into_xmp(0, inner, &params, 0, 0, nullptr);
    if (need > 0) {
        std::vector<char> packet(size + static_cast<size_t>(need) + 1);
        if (size)
            std::memcpy(packet.data(), data, size);
        insert_settings_into_xmp(1, inner, &params, size, static_cast<size_t>(need), packet.data());
    }

    // The same bytes as a preset file.
    read_settings_file(path, kParseMethodCode, nullptr);
    MethodParams preset{};
    read_settings_file(path, inner, &preset);
    return 0;
}
