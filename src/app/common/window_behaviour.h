// What the windows do alike beyond their look (window_style.h): the Enter
// key in their text fields.
//
// Main thread only.
#pragma once

class QWidget;

namespace tv {

// Enter (or Return) in a text field of the window (a line edit or a spin
// box, however deep, also one added later) commits the field's value, as
// Tab does, and does nothing more: the window's default button is not
// pressed, so typing a value and pressing Enter neither starts Process nor
// opens the save panel. Enter anywhere else still presses the default
// button. One event filter on the window, which sees the key only after
// the field has handled it and passed it on.
void enter_commits_text_fields(QWidget* window);

} // namespace tv
