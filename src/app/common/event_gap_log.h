// A measure of how long the main thread goes without serving its event
// queue, for the script that drives the whole road (scripts/measure_event_gaps).
// With TV_EVENT_GAP_LOG=<file> in the environment a precise timer of
// kEventGapTickMs runs on the main thread, in whatever event loop is turning
// (a modal dialog's too). Each tick that comes kEventGapLoggedMs or more
// after the one before means the loop could serve nothing meanwhile; it is
// written at once as one line:
//     <start> <end> <gap> <active window title>
// start and end in milliseconds since the epoch (so the script can match
// them with the stages it drove), gap in milliseconds. The first line is
// "# event gaps <start>" with the time the measure began. Each window shown
// also writes, once its first frame is painted and the loop turns again,
//     # frame <time> <window title>
// and each release of the mouse on a named button
//     # release <time> <object name>
// so the script can time a click to the window it opens.
//
// With TV_WIDGET_MAP=<file> the same script learns where the controls are:
// the file always holds, one a line, every named widget shown on screen,
//     <window title>\t<object name>\t<class>\t<x> <y> <width> <height>
// in screen coordinates, rewritten (into a temporary file renamed over it)
// shortly after any widget is shown, hidden, moved or resized. The windows
// are laid out by Qt's layouts, so their .ui files alone cannot say it.
//
// Main thread only; nothing runs without the variables.
#pragma once

namespace tv {

inline constexpr int kEventGapTickMs = 5;
inline constexpr int kEventGapLoggedMs = 30;

// Starts the measure when TV_EVENT_GAP_LOG names a file that can be written,
// and the map of the widgets when TV_WIDGET_MAP names one.
void start_event_gap_log_from_environment();

} // namespace tv
