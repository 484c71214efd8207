// Work run in a forked child, for tests that assert what a call costs: the
// resident memory it added at its peak, measured from the child's own
// high-water mark (cleared when the child starts, so what the test process
// held before the fork does not count).
#pragma once

#include <functional>

namespace tvkit {

struct ChildRun {
    int code = 0;        // what the call returned
    double addedMb = -1; // the peak resident memory the call added; -1 when the child never reported
    // The highest peak resident memory of the processes the call started and
    // waited for (the RAW readers: in a forked child each is waited for by
    // the call that started it), 0 when there were none.
    double readersMb = 0;
};

// Runs call in a forked child and waits for it. A child still running after
// limitSeconds is stopped (its result then says nothing: code 0, addedMb
// -1), so that a call that runs away fails its test instead of holding the
// suite while gigabytes are zero-filled. With headroomMb above 0 the child
// may also map no more than that beyond what it had mapped when it started:
// an allocation past it fails (the call then answers as it does when memory
// runs out) instead of zero-filling gigabytes on a shared machine.
ChildRun run_in_child(const std::function<int()>& call, unsigned limitSeconds, double headroomMb = 0);

} // namespace tvkit
