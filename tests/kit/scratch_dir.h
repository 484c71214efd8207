// A fresh folder for a test's files, removed with the object: unique per
// process and object, so tests running side by side never share one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tvkit {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "tv_test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    // Writes the bytes into a file of that name and returns its path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;

private:
    std::filesystem::path dir_;
};

} // namespace tvkit
