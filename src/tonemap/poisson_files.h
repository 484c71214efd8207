// Scratch files of the out-of-core solves (the caller names their paths).
// Private to the tone-mapping library.
//
// Every file is created exclusively (O_CREAT | O_EXCL, so an existing file or
// a planted link at the path makes the creation fail rather than be followed
// or overwritten) with mode 0600, since it holds image data, and is removed
// when its owner goes out of scope, on every path out of a solve. Only a
// result file that the solve hands to its caller is kept, and only on success.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace tv {

// A stream closed with its owner.
struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using StreamPtr = std::unique_ptr<std::FILE, StreamCloser>;

class PoissonScratchFile {
public:
    PoissonScratchFile() = default;
    ~PoissonScratchFile();
    PoissonScratchFile(const PoissonScratchFile&) = delete;
    PoissonScratchFile& operator=(const PoissonScratchFile&) = delete;

    // Creates the file for reading and writing; false when the path is null,
    // already exists or cannot be created.
    bool create(const char* path);
    // Removes whatever stands at path first (a file this solve or its caller
    // made there before), then creates it as above.
    bool replace(const char* path);
    // Empties the file and rewinds it; false on failure.
    bool truncate();
    std::FILE* file() const { return file_; }
    // Leave the file on disk when this object goes (the solve's result).
    void keep() { keep_ = true; }
    // Hands the stream to a new owner, which closes it; the file stays on
    // disk (the new owner, or whoever made the path, removes it).
    std::FILE* release()
    {
        std::FILE* f = file_;
        file_ = nullptr;
        return f;
    }

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    bool keep_ = false;
};

enum class FileMove { Done, SeekFailed, Short };

// Seeks to float `start` (byte 4 x start) and writes or reads `count` floats.
// *moved (may be null) receives the count of floats moved.
FileMove write_floats(std::FILE* f, int64_t start, uint64_t count, const float* buffer, uint64_t* moved = nullptr);
FileMove read_floats(std::FILE* f, int64_t start, uint64_t count, float* buffer, uint64_t* moved = nullptr);

} // namespace tv
