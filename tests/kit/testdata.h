// Where the real camera photos live (a build setting); tests skip without them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tvkit {

// The test data folder the build was configured with (the CMake cache
// variable TV_TESTDATA_DIR), whether or not it exists here.
std::string tv_testdata_dir();

// The project's resources folder (resources/ of the source tree), found
// from the build setting rather than from __FILE__, which a compiler cache
// or a path-mapping option may turn into a relative path.
std::filesystem::path resources_dir();
// The tests' own fixture files (tests/fixtures of the source tree), found
// the same way.
std::filesystem::path fixtures_dir();

// The test data folder, or nothing when it is absent on this machine.
std::optional<std::filesystem::path> testdata_dir();

// testdata_dir() / relative, or nothing when that file is absent.
std::optional<std::filesystem::path> testdata_file(const std::string& relative);

// Decodes the JPEG at `path` as 8-bit RGB at 1/denominator of its size
// (libjpeg's scaled decoding: 1, 2, 4 or 8) and appends the rows, packed, to
// `out`, setting width and height. False when the file cannot be opened or
// is damaged; `out` is then as it was.
bool decode_jpeg_scaled(const std::filesystem::path& path, int denominator, std::vector<uint8_t>& out, int& width,
                        int& height);

} // namespace tvkit

// Inside a test body: binds `var` to the file's path or skips the test with a
// message naming what is missing.
#define TV_REQUIRE_TESTDATA(var, relative)                                                     \
    auto var##_opt = ::tvkit::testdata_file(relative);                                          \
    if (!var##_opt)                                                                             \
        GTEST_SKIP() << "test data '" << (relative) << "' not found under "                    \
                     << ::tvkit::tv_testdata_dir()                                              \
                     << " (set the CMake cache variable TV_TESTDATA_DIR)";                      \
    const std::filesystem::path var = *var##_opt
