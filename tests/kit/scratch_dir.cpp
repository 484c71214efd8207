/*
 * Creates a folder under the system's temporary directory, writes test files into it and deletes
 * the whole tree on destruction.
 */
#include "kit/scratch_dir.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

namespace tvkit {

ScratchDir::ScratchDir(const std::string& prefix)
{
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           (prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // An earlier process with the same id may have died before its cleanup and left this name
    // behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
}

ScratchDir::~ScratchDir()
{
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ScratchDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const
{
    const std::filesystem::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.string();
}

} // namespace tvkit
