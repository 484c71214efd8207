// The start and the end of the application's process, around its event loop
// (main calls begin_application first and end_application, worker.h, last):
//  - Temporary files that a run which ended without its clean-up (killed,
//    crashed, the power cut) left are removed at start: those in the
//    temporary folder by their names, a save's file beside the user's
//    through that run's journal (temporary_files.h); a running process's
//    files are never touched.
//  - SIGTERM, SIGINT, SIGHUP and the other signals a program may catch
//    whose default ends it (SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
//    SIGPWR) quit through the ordinary path. The handler
//    only writes the signal's number into a pipe (async-signal-safe); the
//    main thread's event loop reads it and leaves, so end_application writes
//    out the user defaults and removes the temporary files, and the process
//    then ends by that signal, as its parent expects. A second such signal
//    before the quit is through (the main thread held up) ends the process
//    at once by the signal's default action, and so does the first one when
//    the quit is not through five seconds later (the main thread held up
//    where it cannot see the signal, waiting for work that never ran); the
//    next start removes what it left. A signal the parent set to be ignored
//    (nohup) stays ignored.
//  - SIGXFSZ is ignored: a save past the file-size limit (RLIMIT_FSIZE)
//    fails with EFBIG and is reported like a full disk, its temporary file
//    removed, instead of the signal ending the process part-way through.
//  - The session bus is reached before any window is built, while a thread
//    is there for Qt's connection to it (Qt's accessibility bridge asks for
//    it with the first window and would wait for ever for a thread the
//    system refused); without any thread the program says so on the error
//    stream and ends.
//  - The threads of long work and of Qt's drawing are made at start and
//    kept (make_worker_threads, worker.h), under an address-space limit
//    only as many as leave the windows their room; when none can be made,
//    the program says so and ends.
//  - TV_EVENT_GAP_LOG=<file> starts the measure of event_gap_log.h, and
//    TV_WIDGET_MAP=<file> its map of the widgets.
//
// Main thread only.
#pragma once

namespace tv {

// Before the QApplication and any other thread: under an address-space
// limit (ulimit -v) the allocator keeps one arena and threads are made with
// small stacks, so that what the threads reserve does not fill it.
void fit_address_space_limit();

// Needs the QApplication. Once per process.
void begin_application();

// Makes the quit signals leave the event loop (part of begin_application).
void quit_on_termination_signals();

// The quit signal received, 0 none.
int received_quit_signal();

// When a quit signal was received: ends the process by that signal (default
// action). Returns otherwise. Called by end_application after its clean-up.
void end_as_signalled();

} // namespace tv
