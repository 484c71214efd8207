/*
 * Lays out text files under a scratch folder in the shape of Linux's /proc, so that code reading
 * memory figures there finds fixed numbers.
 */
#include "kit/fake_memory_system.h"

#include <filesystem>
#include <fstream>

namespace tvkit {

FakeMemorySystem::FakeMemorySystem() : dir_("tv_memory_facts")
{
    // size, resident, shared, text, lib, data, dirty (pages)
    write("proc/self/statm", "2560 " + std::to_string(kResidentPages) + " 0 0 0 256 0\n");
    // The file counts in kB, so the bytes are shifted right by 10: 3 GiB becomes 3145728 kB.
    write("proc/meminfo", "MemTotal:       16384000 kB\nMemFree:         1000000 kB\nMemAvailable:    " +
                              std::to_string(kAvailableBytes >> 10) + " kB\n");
}

void FakeMemorySystem::write(const std::string& path, const std::string& text) const
{
    const std::filesystem::path p = dir_.path(path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void FakeMemorySystem::make_unreadable(const std::string& path) const
{
    std::filesystem::create_directories(dir_.path(path));
}

} // namespace tvkit
