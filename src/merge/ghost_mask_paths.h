// The ghost detector's instruction paths, for tests. The pixel pass clears
// the pixels it can tell are still with AVX-512 byte permutes where the
// processor has them (checked at run time) and with baseline x86-64
// instructions elsewhere; both give the same mask, byte for byte.
#pragma once

namespace tv {

// Whether later calls may take the wide path (true at start); returns
// whether this processor has it. Process-wide: set it only while no
// detector runs.
bool ghost_mask_allow_wide_path(bool allowed);

} // namespace tv
