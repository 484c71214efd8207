// LibRaw's checked string copies, kept inside their destination: a damaged
// file whose names overflow LibRaw's fixed text fields is refused instead of
// ending the process (see libraw_text_guard.cpp).
#pragma once

namespace tv {

// How many of LibRaw's text copies on this thread have been cut at their
// destination's end so far; a call that raises it read a damaged file.
int libraw_text_cuts();

} // namespace tv
