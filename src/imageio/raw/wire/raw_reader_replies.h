// How the program judges a reader's reply (raw_reader_records.h) before any
// caller sees it: its header (this build's, the layout's size) as soon as
// it has come (reply_header_holds), and then, for each operation, one
// function that judges the whole reply (header, code, sizes against what
// the request allows and against the shared block): description_reply,
// preview_reply, development_reply. Each returns 1 when the caller may take
// the reply, else what the call returns: a reply that fails is the
// reader's nonsense, and the call fails as a reader that failed
// (kRawReaderFailed); a reader's own failure is its code (answered_code).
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

// A description (Operation::Describe): its code 16 or 32 (or a failure's,
// below 0); when its preview is taken (`withPreview`), a JPEG preview's
// bytes within the block, of `blockSize` bytes.
int description_reply(const Reply& r, bool withPreview, uint64_t blockSize);
// A preview (Operation::Preview): 1 a preview, 0 none, or a failure's code;
// its bytes held to what it can be (preview_bytes_hold) and to the block.
int preview_reply(const Reply& r, uint64_t fileBytes, uint64_t blockSize);
// A development (Operation::Develop): its row count, or a failure's code;
// its rows (*shape) as its request allows (answered_rows), in the block.
int development_reply(const Request& q, const Reply& r, uint64_t blockSize, RowsShape* shape);

// A description's words as the program may read them, and what an
// answered reader's code means to the caller.
RawInfo answered_info(const RawInfo& answered);
int answered_code(int32_t code);

} // namespace tv::rawreader
