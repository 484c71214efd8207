// How the program judges a reader's reply (raw_reader_records.h) before any
// caller sees it: its header (this build's, the layout's size), and for
// each operation its sizes against what the request allows and against the
// shared block. A reply that fails is the reader's nonsense, and the call
// fails as a reader that failed (kRawReaderFailed).
#pragma once

#include "imageio/raw/wire/raw_reader_records.h"

#include <cstdint>
#include <optional>

namespace tv::rawreader {

// A preview's JPEG is at most the file's bytes and this many more.
inline constexpr uint64_t kPreviewBeyondFile = uint64_t{64} << 10;

// The most a JPEG preview of a file of `fileBytes` may hold, and a preview
// of either kind: what the preview's block is sealed at (within the call's
// need), and what its reply is held to.
uint64_t jpeg_preview_room(uint64_t fileBytes);
uint64_t preview_room(uint64_t fileBytes);

// Any reply: its header is one of this build's.
bool reply_header_holds(const RecordHeader& h);

// A description's preview, a preview and a development: the most the block
// may hold, and what the rows a development answered are.
uint64_t described_pixels(const RawInfo& info);
uint64_t development_room(const Request& q);
struct RowsShape {
    int32_t width = 0, height = 0, sampleBytes = 0;
};
std::optional<RowsShape> answered_rows(const Request& q, const Reply& r);
bool preview_bytes_hold(const Reply& r, uint64_t fileBytes);

// A description's words as the program may read them, and what an
// answered reader's code means to the caller.
RawInfo answered_info(const RawInfo& answered);
int answered_code(int32_t code);

} // namespace tv::rawreader
