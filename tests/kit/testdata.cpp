#include "kit/testdata.h"

namespace tvkit {

std::string tv_testdata_dir() { return TV_TESTDATA_DIR; }

std::optional<std::filesystem::path> testdata_dir()
{
    std::error_code ec;
    std::filesystem::path dir(tv_testdata_dir());
    if (std::filesystem::is_directory(dir, ec))
        return dir;
    return std::nullopt;
}

std::optional<std::filesystem::path> testdata_file(const std::string& relative)
{
    auto dir = testdata_dir();
    if (!dir)
        return std::nullopt;
    std::error_code ec;
    auto p = *dir / relative;
    if (std::filesystem::exists(p, ec))
        return p;
    return std::nullopt;
}

} // namespace tvkit
