// Opening the RAW file being read: every read of a RAW or DNG file by the
// engine's RAW code (identification, preview, development, the DNG code's
// own reads) opens the file here, not by its path directly.
//
// The RAW reader (raw_reader.h) may open no file at all: it runs LibRaw on
// files from anywhere, and a file that takes control of LibRaw must find
// nothing it could read, change or remove. The program opens the photo and
// hands the reader that one descriptor; from then on (serve_raw_photo) the
// photo's path opens a copy of it, and every other path fails with EACCES
// without asking the system, whose filter would refuse it anyway.
//
// Copies of the descriptor share one file position: whoever reads through
// one reads at offsets of its own (pread), never where the position is.
#pragma once

#include <string>

#include <sys/stat.h>

namespace tv {

// A descriptor of the photo at `path` for reading, close-on-exec; -1 (errno
// set) when it cannot be opened.
int open_raw_photo(const char* path);

// stat() of the photo at `path`; false (errno set) when it fails.
bool stat_raw_photo(const char* path, struct stat* st);

// The reader's side: the photo named `path` is `fd` (kept for the process's
// life); no other file opens from now on. Called once, before the file is
// read, on the only thread.
void serve_raw_photo(const std::string& path, int fd);

} // namespace tv
