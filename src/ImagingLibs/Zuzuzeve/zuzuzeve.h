// The imaging core: the engine's records and return codes, progress, threads,
// scratch memory (large blocks on huge pages among it, and the room the
// process has for more), the built-in ICC
// profiles and the engine's services (notifications, alerts, localised
// texts). The public header of the core: other areas include this, never the
// headers below it. The DeReraze class library (DeReraze.h) is the core's own
// and is not reached from here.
//
// The contract every engine routine keeps is written once, in
// engine_records.h: caller-owned buffers, work on the calling thread (threads
// created and joined within the call), progress only through
// report_progress, and the negative return codes.
//
// The flat entries declared here (cpp_tm_zuzuzeve) keep it this way:
//  - Buffers belong to the caller. An entry reads its input, writes its
//    output and settings words only as documented, allocates only scratch
//    memory and frees it before returning.
//  - An entry runs on the calling thread and may split its work over up to
//    optimParam::nbProc threads that it creates and joins within the call;
//    the result does not depend on the thread count.
//  - No exception leaves an entry: the class library's exceptions become
//    return codes. 1 success; -1 bad argument or an engine error (with one
//    diagnostic line on stderr); -2 unsupported layout or depth; -4 out of
//    memory. A failure writes neither the output nor the settings.
#pragma once

#include <cstdint>
#include <memory>

#include "ImagingLibs/Zuzuzeve/engine_records.h"
#include "ImagingLibs/Zuzuzeve/parallel_for.h"
#include "ImagingLibs/Zuzuzeve/scratch.h"
#include "ImagingLibs/Zuzuzeve/large_blocks.h"
#include "ImagingLibs/Zuzuzeve/memory_room.h"
#include "ImagingLibs/Zuzuzeve/icc_builder.h"
#include "ImagingLibs/Zuzuzeve/engine_services.h"

namespace tv {

// Renders an image by the "Daza Zuzuzeve" method (method code 4).
//
// Input (desc.bpsIn): 8 or 16 (interleaved unsigned samples, 3 a pixel, rows
// desc.rowIn samples apart, R first unless desc.bgrOrder), linearised as
// (code / 2^bits)^g with g 1.8 for ProPhoto RGB, else 2.2; or 32
// (RgbePlanarRows, rows 4 x iMax bytes apart, mantissa x 2^(E - 136),
// exponent byte 0 black). Output: desc.bpsOut 8 or 16, 3 samples a pixel,
// rows desc.rowOut samples apart, R first unless desc.bgrOrder; only the
// iMax x 3 samples of each row are written.
//
// Settings (params, the 60 words of method code 4): [0] Strength, [1]
// Lighting, [2] Boost, [3] WhiteClip, [4] BlackClip, [5] Microcontrast,
// [15] IsPano360 (1 = a 360-degree panorama), [17] and [18] the black and
// white level of an earlier run.
// opt.passMode: 0 renders and writes the measured levels into [17] and
// [18]; 1 renders with [17] and [18] when [18] > 0 and [18] >= [17] (else
// with levels measured here) and leaves them as they are; 9 measures the
// levels, writes them into [17] and [18] and writes no output pixels.
// opt.nbProc threads (1 to 32). opt.photo: the full size of the photo the
// input shows (0 x 0: the input is the photo); the bilateral grid is widened
// as the photo's would be, so that every size of one photo is smoothed
// alike.
//
// colourSpace: 0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto RGB, for input and
// output alike.
//
// Returns 1; -2 when bpsIn is not 8, 16 or 32; -4 when memory runs out; -1
// for null buffers, an unknown colour space, spp other than 3, sizes not
// above 0, rows shorter than 3 x iMax samples, bpsOut not 8 or 16 (message
// "Output image is not set.") or any other engine error, after the line
// "Unexpected error with cpp_tm_zuzuzeve: Message=...  Type=...  ..." on
// stderr. Levels are written only after a successful render, output pixels
// only at the very end.
int32_t cpp_tm_zuzuzeve(int32_t colourSpace,          // 0 sRGB, 1 Adobe RGB, 2 ProPhoto RGB
                        float* params,                // 60 words, [17] and [18] in/out
                        const unsigned char* input,   // as desc.bpsIn says
                        unsigned char* output,        // jMax rows of desc.rowOut samples
                        ImageDesc desc,
                        optimParam opt);

// A preview's Daza Zuzuzeve renderer kept between renders of one source: the
// converted input, the renderer with its stages and its output bitmap, so a
// render reruns only the stages whose settings changed (see cTmRenderer's
// UpdateParameters) and gives the bytes cpp_tm_zuzuzeve gives for the same
// arguments. Only the input conversion and the luminance stage are skipped
// for the source: the caller says whether the input is the one of the last
// render (same bytes); any change of size, depth, colour space or row
// length starts anew. Settings, results, return codes and messages as
// cpp_tm_zuzuzeve's. One render at a time; sessions are independent of one
// another. After a failed render the next one starts anew.
class ZuzuzeveSession {
public:
    ZuzuzeveSession();
    ~ZuzuzeveSession();
    ZuzuzeveSession(const ZuzuzeveSession&) = delete;
    ZuzuzeveSession& operator=(const ZuzuzeveSession&) = delete;

    int32_t render(int32_t colourSpace, float* params, const unsigned char* input, unsigned char* output,
                   ImageDesc desc, optimParam opt, bool sameInput);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tv
