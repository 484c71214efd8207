// A small program with the application's start and end (begin_application,
// end_application) for the tests that end it with a termination signal.
// Its temporary folder is TMPDIR. One mode a run:
//   quit_child set           a set's temporary file of aligned photos exists,
//                            written by the set's document
//   quit_child save TARGET   a 16-bit TIFF save of 64 x 40 pixels to TARGET
//                            runs on the worker, held for a minute between
//                            writing its temporary file and renaming it
//   quit_child stuck         the main thread is held up for a minute
//   quit_child save-now TARGET  the same save at once on the main thread;
//                            prints "saved" or why it failed, then quits
//   quit_child tags PHOTO    the tag copy from PHOTO prepared as Step 3
//                            prepares it (exiftool on PATH), its folder kept
//   quit_child waiting       the main thread waits for a job that is held
//                            up for a minute
//   quit_child refused       the system refuses every thread at start:
//                            prints the alert the start shows and answers it
//   quit_child no-threads    its address space limited so that no thread
//                            can be made any more: runs jobs that spread
//                            over photos and draws large images, then
//                            prints "done N" (N jobs ended) and quits
//   quit_child few-threads   the system refuses the jobs pool's second
//                            thread and Qt's pool's third at start, and
//                            every later thread of those pools: the same
//                            jobs and drawing
//   quit_child three-threads  the system gives three threads in all at
//                            start: the same jobs and drawing
//   quit_child idle          the pools' threads made at start, asked to
//                            go after 0.1 s idle: prints "pooled N M", the
//                            pools' threads at start and a second later
//   quit_child room MB       its address space limited to MB megabytes
//                            beyond what it maps once Qt is up: answers
//                            an alert as "refused" does, and prints
//                            "started" after a start that went on
//   quit_child bus N         the system gives N threads beside the main one
//                            once Qt is up, as a limit of processes does;
//                            once its event loop runs (a modal alert's
//                            too) it asks for the session bus, as Qt's
//                            accessibility bridge does when a window is
//                            built: prints "bus" once it has it, answers
//                            an alert as "refused" does, and prints
//                            "started" after a start that went on
// It prints "ready" once there, then serves its event loop until it quits.
#include "app/common/app_lifetime.h"
#include "app/common/hdr_image_document.h"
#include "app/common/saving_with_metadata.h"
#include "app/common/worker.h"

#include <QApplication>
#include <QDBusConnection>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QSemaphore>
#include <QThreadPool>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void ready()
{
    std::printf("ready\n");
    std::fflush(stdout);
}

// A 16-bit TIFF of 64 x 40 pixels to target.
tv::SaveResult save(const std::string& target)
{
    constexpr int kW = 64, kH = 40;
    static tv::MemoryUserDefaults defaults;
    tv::SavingServices services;
    services.defaults = &defaults;
    services.exiftoolPath = "/bin/true";
    tv::MivoMiscUtils utils(services);
    tv::ImageDims dims{};
    dims.width = kW;
    dims.height = kH;
    dims.samplesPerPixel = 3;
    dims.bitsIn = 16;
    dims.resolution = 300;
    dims.orientation = 1;
    utils.setImageDimsFrom(dims);
    const tv::Bytes pixels(size_t{kW} * kH * 3 * 2, 0x80);
    return utils.saveProcessedImage(&pixels, target, "", nullptr);
}

void start_save(const std::string& target)
{
    tv::ReplacementFile::set_commit_delay_for_tests(60000);
    auto* worker = new tv::Worker;
    worker->run([target] { save(target); }, [] {});
    ready();
}

// The address space used now, in bytes.
rlim_t address_space_used()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        if (std::fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return rlim_t{pages} * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// The stack of every thread made from now on, Qt's too.
void set_default_thread_stack(rlim_t bytes)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

// Six jobs at once that spread over photos, then large images drawn,
// scaled and converted on the main thread, which Qt spreads over its pool.
void run_jobs_and_drawing(QImage* picture)
{
    constexpr int kJobs = 6;
    auto* worker = new tv::Worker;
    auto* ended = new int(0);
    for (int j = 0; j < kJobs; ++j)
        worker->run(
            [] {
                std::atomic<int> sum{0};
                tv::for_each_side_by_side(16, 8, [&](size_t i) { sum += static_cast<int>(i); });
                if (sum != 120)
                    std::abort();
            },
            [ended, picture] {
                if (++*ended < kJobs)
                    return;
                // Large enough that Qt spreads the work over its own pool.
                const QImage smaller = picture->scaled(1500, 1000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                const QImage converted = picture->convertToFormat(QImage::Format_RGB888);
                {
                    QPainter painter(picture);
                    painter.setPen(QPen(Qt::yellow, 3, Qt::DashLine));
                    for (int y = 0; y < 2000; y += 10)
                        painter.drawLine(0, y, 2999, y);
                    painter.fillRect(QRect(0, 0, 3000, 2000), QColor(255, 0, 0, 100));
                }
                std::printf("done %d %dx%d %dx%d\n", *ended, smaller.width(), smaller.height(), converted.width(),
                            converted.height());
                std::fflush(stdout);
                QCoreApplication::quit();
            });
    ready();
}

QImage* picture_to_draw()
{
    auto* picture = new QImage(3000, 2000, QImage::Format_ARGB32_Premultiplied);
    picture->fill(Qt::darkCyan);
    return picture;
}

void run_without_new_threads()
{
    // Made before the limit: what is drawn and scaled below.
    QImage* picture = picture_to_draw();
    // Every thread made from now on asks for a stack of 64 MB: the room left
    // holds the images the drawing makes (24 MB) and small allocations, and
    // no such stack.
    const rlim_t stack = rlim_t{64} << 20;
    set_default_thread_stack(stack);
    const rlim_t room = stack / 2;
    const rlimit limit{address_space_used() + room, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        std::exit(3);
    run_jobs_and_drawing(picture);
}

// A stack below the least the system allows: every thread of a pool given
// it is refused, as when photos fill the memory, and the pool keeps the
// thread it could not start as busy.
constexpr uint kRefusedStack = 1;

bool refuse_later_threads(const char* pool, int index)
{
    const bool jobs = std::strcmp(pool, "jobs") == 0;
    if (index == (jobs ? 1 : 2))
        (jobs ? tv::worker_pool() : *QThreadPool::globalInstance()).setStackSize(kRefusedStack);
    return true;
}

// The threads the system gives beside the main thread ("bus" mode), as a
// limit of processes (ulimit -u) does: -1 no limit. Every thread of the
// process is made by pthread_create, Qt's too, so this one stands in for
// the C library's, counts the threads living and refuses one past the limit.
std::atomic<int> g_threadLimit{-1};
std::atomic<int> g_threadsLiving{0};

struct ThreadStart {
    void* (*routine)(void*);
    void* arg;
};

// Counts the thread out however it ends (returning or pthread_exit).
struct LivingThread {
    ~LivingThread() { --g_threadsLiving; }
};

void* run_counted(void* start)
{
    const ThreadStart s = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    thread_local LivingThread living;
    return s.routine(s.arg);
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    const int limit = g_threadLimit.load();
    if (limit < 0)
        return create(thread, attr, routine, arg);
    if (++g_threadsLiving > limit) {
        --g_threadsLiving;
        return EAGAIN;
    }
    const int made = create(thread, attr, &run_counted, new ThreadStart{routine, arg});
    if (made != 0)
        --g_threadsLiving;
    return made;
}

namespace {

void answer_alert()
{
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        std::printf("%s\n%s\n", qPrintable(box->text()), qPrintable(box->informativeText()));
        std::fflush(stdout);
        box->accept();
    }
}

bool three_threads_in_all(const char*, int)
{
    static int asked = 0;
    return ++asked <= 3;
}

// The threads of the pools (Qt names them so) living now.
int pooled_threads()
{
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "Thread (pooled)" ? 1 : 0;
    }
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    const bool bus = argc > 2 && std::strcmp(argv[1], "bus") == 0;
    const bool room = argc > 2 && std::strcmp(argv[1], "room") == 0;
    if (room || (argc > 1 && std::strcmp(argv[1], "no-threads") == 0)) {
        // Started as under `ulimit -v`: a limit far above what it uses, until
        // it is brought down.
        const rlimit generous{rlim_t{64} << 30, RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &generous);
    }
    tv::fit_address_space_limit();
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "few-threads")
        tv::set_thread_make_hook_for_tests(&refuse_later_threads);
    if (mode == "three-threads")
        tv::set_thread_make_hook_for_tests(&three_threads_in_all);
    if (mode == "idle") {
        // Far shorter than Qt's 30 s: threads let go would be gone at once.
        QThreadPool::globalInstance()->setExpiryTimeout(100);
        tv::worker_pool().setExpiryTimeout(100);
    }
    if (mode == "refused") {
        tv::set_thread_make_hook_for_tests([](const char*, int) { return false; });
        QTimer::singleShot(0, &answer_alert);
    }
    if (room) {
        QTimer::singleShot(0, &answer_alert);
        const rlimit limit{address_space_used() + (rlim_t(std::atoi(argv[2])) << 20), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            return 3;
    }
    if (bus) {
        QTimer::singleShot(0, [] {
            QDBusConnection::sessionBus();
            std::printf("bus\n");
            std::fflush(stdout);
            answer_alert();
        });
        g_threadLimit = std::atoi(argv[2]);
    }
    tv::begin_application();
    if (mode == "set") {
        // Never released: only the end of the process may remove its file.
        auto* document = new tv::ZQHdrImageDocument;
        const tv::Bytes photos(4096, 7);
        if (!document->writeSourcePhotosDump(photos.data(), photos.size()))
            return 2;
        ready();
    } else if (mode == "save" && argc > 2) {
        start_save(argv[2]);
    } else if (mode == "save-now" && argc > 2) {
        const tv::SaveResult r = save(argv[2]);
        std::printf("%s\n", r.saved() ? "saved" : r.reason.c_str());
        std::fflush(stdout);
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    } else if (mode == "tags" && argc > 2) {
        tv::MemoryUserDefaults defaults;
        tv::SavingServices services;
        services.defaults = &defaults;
        tv::MivoMiscUtils(services).prepareMetadataCopy(argv[2]);
        ready();
    } else if (mode == "waiting") {
        QTimer::singleShot(0, [] {
            auto* worker = new tv::Worker;
            auto* held = new QSemaphore;
            worker->run([held] { held->tryAcquire(1, 60000); }, [] {});
            ready();
            // As a window does that waits for its job on the main thread.
            tv::worker_pool().waitForDone(60000);
        });
    } else if (mode == "refused") {
        // Without its threads the program must not get here.
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    } else if (mode == "no-threads") {
        run_without_new_threads();
    } else if (mode == "few-threads" || mode == "three-threads") {
        run_jobs_and_drawing(picture_to_draw());
    } else if (bus || room) {
        std::printf("started\n");
        std::fflush(stdout);
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    } else if (mode == "idle") {
        const int atStart = pooled_threads();
        QTimer::singleShot(1000, &app, [atStart] {
            std::printf("pooled %d %d\n", atStart, pooled_threads());
            std::fflush(stdout);
            QCoreApplication::quit();
        });
    } else if (mode == "stuck") {
        QTimer::singleShot(0, [] {
            ready();
            QThread::sleep(60);
        });
    } else {
        std::fprintf(stderr, "usage: quit_child set | save TARGET | save-now TARGET | tags PHOTO | stuck | waiting | "
                             "no-threads | few-threads | three-threads | idle | room MB | bus N\n");
        return 2;
    }
    tv::end_application(QApplication::exec());
}
