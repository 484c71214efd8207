// A machine's memory facts as files in a scratch folder, for tests that
// point memory_room() at them (set_memory_facts_root): the process's pages
// (proc/self/statm: 256 resident pages), the machine's available memory
// (proc/meminfo: 3 GiB), and whatever list of groups, mounts and group
// files the test writes.
#pragma once

#include "kit/scratch_dir.h"

#include <cstdint>
#include <string>

namespace tvkit {

class FakeMemorySystem {
public:
    static constexpr uint64_t kResidentPages = 256;
    static constexpr uint64_t kAvailableBytes = uint64_t{3} << 30;

    FakeMemorySystem();

    // The folder that stands for "/".
    std::string root() const { return dir_.dir().string(); }
    // Writes `text` as the file at `path` (relative to the root), in place
    // when it exists (the same file, as the kernel's files stay), its
    // folders made as needed.
    void write(const std::string& path, const std::string& text) const;
    // Makes `path` a folder: a name that opens but cannot be read.
    void make_unreadable(const std::string& path) const;

private:
    ScratchDir dir_;
};

} // namespace tvkit
