#include "app/common/app_lifetime.h"

#include "app/common/event_gap_log.h"
#include "app/common/hdr_image_document.h"
#include "app/common/saving_with_metadata.h"
#include "app/common/temporary_files.h"
#include "app/common/worker.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <pthread.h>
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
extern "C" void on_quit_signal(int sig)
{
    int expected = 0;
    if (!g_signal.compare_exchange_strong(expected, sig)) {
        // Asked again while the first quit is not through: end now.
        set_action(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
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
    if (sig == 0)
        return;
    set_action(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
}

void begin_application()
{
    remove_stale_temporary_files();
    begin_temporary_file_journal();
    ZQHdrImageDocument::setTemporaryFileRemover(&remove_temporary_file_on_worker);
    ZQHdrImageDocument::setImageReleaser(&release_images_on_worker);
    quit_on_termination_signals();
    ignore_file_size_limit_signal();
    start_event_gap_log_from_environment();
}

} // namespace tv
