#include "app/common/app_lifetime.h"

#include "app/common/event_gap_log.h"
#include "app/common/hdr_image_document.h"
#include "app/common/platform_services.h"
#include "app/common/saving_with_metadata.h"
#include "app/common/temporary_files.h"
#include "app/common/worker.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace tv {

namespace {

// Every signal whose default action ends the process and that a program
// may catch and still run: the program ends on it through its clean-up.
// Not SIGPIPE (a closed pipe is a write's error), nor SIGPROF and SIGVTALRM
// (profilers' timers), nor the faults (SIGSEGV, SIGBUS, ...), after which
// nothing can be trusted to run: the next start removes what they leave.
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGPWR};

// Read and written by the handler, on whatever thread the signal lands.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
std::atomic<int> g_signal{0};
int g_pipe[2] = {-1, -1};

// The quit a signal asks for must be through within this time; past it the
// process ends by that signal at once. The main thread may be held up where
// it cannot see the signal (waiting for a task that never ran), and the
// ordinary end waits for nothing that takes longer.
constexpr time_t kQuitGraceSeconds = 5;
// Fires once the grace is over; created before any quit signal can land.
timer_t g_graceTimer{};
bool g_graceTimerMade = false;

void set_action(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restarted: a worker thread's read or write is not cut short by the
    // signal landing on it.
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
}

// Async-signal-safe calls only: an atomic, write, sigaction, raise.
// Ends the process by sig's default action, on whatever thread this runs.
void end_by(int sig)
{
    set_action(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
}

// Async-signal-safe calls only: an atomic, write, sigaction, sigprocmask,
// timer_settime, raise.
extern "C" void on_quit_signal(int sig)
{
    int expected = 0;
    if (!g_signal.compare_exchange_strong(expected, sig)) {
        // Asked again while the first quit is not through: end now.
        end_by(sig);
        return;
    }
    const int saved = errno;
    if (g_graceTimerMade) {
        itimerspec grace{};
        grace.it_value.tv_sec = kQuitGraceSeconds;
        timer_settime(g_graceTimer, 0, &grace, nullptr);
    }
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

// The quit did not get through in time: the process ends by the signal that
// asked for it, as its parent expects; the next start removes what it left.
extern "C" void on_quit_grace_over(int)
{
    const int sig = g_signal.load();
    if (sig != 0)
        end_by(sig);
}

// A timer of its own, on a real-time signal nothing else uses, so that a
// held-up main thread cannot keep it from firing and no thread need be made
// for it (the system may refuse one).
void make_grace_timer()
{
    const int graceSignal = SIGRTMIN + 2;
    set_action(graceSignal, on_quit_grace_over);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = graceSignal;
    g_graceTimerMade = timer_create(CLOCK_MONOTONIC, &event, &g_graceTimer) == 0;
}

} // namespace

void quit_on_termination_signals()
{
    if (g_pipe[0] >= 0)
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("Termination signals will end the program without its clean-up");
        return;
    }
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        unsigned char byte = 0;
        while (::read(g_pipe[0], &byte, 1) == 1) {
        }
        notifier->setEnabled(false);
        // Every running event loop leaves (a modal dialog's too), and none
        // starts again: the program goes on to its ordinary end.
        QCoreApplication::exit(128 + g_signal.load());
    });
    make_grace_timer();
    for (const int sig : kQuitSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        set_action(sig, on_quit_signal);
    }
}

int received_quit_signal() { return g_signal.load(); }

void end_as_signalled()
{
    const int sig = g_signal.load();
    if (sig != 0)
        end_by(sig);
}

namespace {
// The stack of each thread made under an address-space limit. Every test
// of the program and its engine passes with stacks of 1 MB (ulimit -s 1024,
// the main thread's too); twice that leaves a margin.
constexpr size_t kThreadStackUnderLimit = size_t{2} << 20;
} // namespace

void fit_address_space_limit()
{
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY)
        return;
    // Each arena of the allocator past the first reserves 64 MB of address
    // space, and by default a thread that allocates gets one of its own: ten
    // threads reserved 640 MB, and even one more arena is two fifths of a
    // 150 MB limit. Under a limit every thread allocates from the first;
    // without one the reservations cost nothing and the threads keep arenas
    // of their own.
    mallopt(M_ARENA_MAX, 1);
    // A thread's stack is reserved whole when it is made (the stack limit,
    // 8 MB by default): the fifteen threads of a start took 120 MB of a
    // 300 MB limit, and the windows then found no room to be drawn in.
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    if (stack > kThreadStackUnderLimit && pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, kThreadStackUnderLimit);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
}

namespace {

const char* const kCannotStartText = "Tonalvista cannot start: the system could not start the threads it works on "
                                     "(not enough memory). Close other programs, or give Tonalvista more memory, "
                                     "then start it again.";

// Says on the error stream, which needs no thread, that the program cannot
// start, and ends it.
[[noreturn]] void cannot_start_without_a_window()
{
    std::fprintf(stderr, "%s\n", kCannotStartText);
    end_application(1);
}

// What Qt writes when the system refuses it a thread; it gives no other word.
constexpr char kThreadRefusedWarning[] = "QThread::start: Thread creation error";
QtMessageHandler g_messagesBefore = nullptr;

// Watches Qt's messages while the session bus is connected: a refusal of
// the bus's thread on the main thread would leave the main thread waiting
// for that thread for ever, so the program ends here instead.
void on_message_while_connecting(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (g_messagesBefore)
        g_messagesBefore(type, context, message);
    if (QThread::currentThread() == QCoreApplication::instance()->thread() &&
        message.startsWith(QLatin1String(kThreadRefusedWarning)))
        cannot_start_without_a_window();
}

// Qt's D-Bus connections all run on one thread of Qt's, made the first time
// the session bus is asked for: by Qt's accessibility bridge as the first
// window is built (to learn whether a screen reader listens), or by the
// desktop's look (its menus, its tray). When the system refuses that thread,
// Qt waits for it for ever, with nothing on screen. So the bus is asked for
// here, before any window and before the pools take what the system gives,
// once a thread is known to be there for it; accessibility then works as
// the desktop has it. Without a thread no window can be built, and the
// program says so on the error stream and ends.
void connect_session_bus()
{
    if (!thread_can_be_made())
        cannot_start_without_a_window();
    g_messagesBefore = qInstallMessageHandler(&on_message_while_connecting);
    QDBusConnection::sessionBus();
    qInstallMessageHandler(g_messagesBefore);
}

} // namespace

void begin_application()
{
    remove_stale_temporary_files();
    begin_temporary_file_journal();
    ZQHdrImageDocument::setTemporaryFileRemover(&remove_temporary_file_on_worker);
    ZQHdrImageDocument::setImageReleaser(&release_images_on_worker);
    quit_on_termination_signals();
    ignore_file_size_limit_signal();
    start_event_gap_log_from_environment();
    connect_session_bus();
    if (make_worker_threads() == 0) {
        // Nothing could run: every job would wait for ever. Qt's own pool may
        // have no thread to draw with either, so the words go to the error
        // stream first.
        std::fprintf(stderr, "%s\n", kCannotStartText);
        QtAlertSink().showAlert(
            Alert{localized_string("Error"), localized_string(kCannotStartText), {localized_string("OK")}});
        end_application(1);
    }
}

} // namespace tv
