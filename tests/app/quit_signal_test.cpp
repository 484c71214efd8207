// Quitting on SIGTERM, SIGINT, SIGHUP and the other catchable ending
// signals through the ordinary end, and the clean-up at start, in child
// processes: the quit child (the application's start and end around a set's
// temporary file, a save held before its rename or one past the file-size
// limit, Step 3's prepared tag copy, or a held-up main thread) and the real
// program, which at start removes what a killed save left beside the user's
// file.
#include "app/common/saving_with_metadata.h"
#include "app/common/temporary_files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child program offscreen, its temporary folder a fresh one of its own.
struct Child {
    QTemporaryDir temp;
    QProcess process;

    explicit Child(std::initializer_list<std::pair<const char*, const char*>> variables = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TMPDIR", temp.path());
        env.insert("XDG_CONFIG_HOME", temp.path() + "/config"); // the user's settings stay untouched
        env.insert("XDG_DATA_HOME", temp.path() + "/data");     // and the user's data folder
        for (const auto& [name, value] : variables)
            env.insert(name, value);
        process.setProcessEnvironment(env);
        // SIGQUIT and SIGXCPU end with a core dump by default: none here.
        process.setChildProcessModifier([] {
            const rlimit none{0, 0};
            ::setrlimit(RLIMIT_CORE, &none);
        });
    }
    void start(const char* program, const QStringList& arguments)
    {
        process.start(QString::fromUtf8(program), arguments);
    }
    ~Child()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Start-up may take its time on a loaded machine.
    bool ready() { return process.waitForReadyRead(60000) && process.readLine().trimmed() == "ready"; }
    void signal(int sig) const { ::kill(static_cast<pid_t>(process.processId()), sig); }
    // Sends sig; true once the child has ended by it.
    bool endedBy(int sig)
    {
        signal(sig);
        return process.waitForFinished(20000) && process.exitStatus() == QProcess::CrashExit &&
               process.exitCode() == sig;
    }
    // The files of the temporary folder (the settings folder aside).
    QStringList files() const
    {
        return QDir(temp.path()).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    // The tag copies' folders there.
    QStringList tagFolders() const
    {
        return QDir(temp.path())
            .entryList({QString::fromUtf8(tv::kTagCopyFolderName) + ".*"},
                       QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

struct SignalCase {
    const char* name;
    int sig;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class QuitSignals : public ::testing::TestWithParam<SignalCase> {};

} // namespace

TEST_P(QuitSignals, WithASetOpenTheProgramEndsByTheSignalAndLeavesNoTemporaryFile)
{
    const int sig = GetParam().sig;
    Child child;
    child.start(TV_QUIT_CHILD, {"set"});
    ASSERT_TRUE(child.ready());
    const QStringList before = child.files();
    ASSERT_EQ(before.size(), 1) << before.join(' ').toStdString();
    EXPECT_TRUE(before[0].startsWith(QString::fromUtf8(tv::kSourcePhotosDumpName) + '.'));

    child.signal(sig);
    ASSERT_TRUE(child.process.waitForFinished(20000));
    // Ended by the signal itself, as a parent (a shell) expects, after the
    // clean-up of the ordinary end.
    EXPECT_EQ(child.process.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(child.process.exitCode(), sig);
    EXPECT_TRUE(child.files().isEmpty()) << child.files().join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Each, QuitSignals,
                         ::testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Int", SIGINT},
                                           SignalCase{"Hup", SIGHUP}, SignalCase{"Quit", SIGQUIT},
                                           SignalCase{"Usr1", SIGUSR1}, SignalCase{"Usr2", SIGUSR2},
                                           SignalCase{"Alrm", SIGALRM}, SignalCase{"Xcpu", SIGXCPU},
                                           SignalCase{"Pwr", SIGPWR}),
                         [](const ::testing::TestParamInfo<SignalCase>& c) { return std::string(c.param.name); });

TEST(QuitSignal, DuringASaveTheTemporaryFileGoesAndTheOldFileStays)
{
    QTemporaryDir folder;
    const QString target = folder.filePath("photo.tif");
    {
        std::ofstream(target.toStdString()) << "the photo saved before";
    }
    Child child;
    child.start(TV_QUIT_CHILD, {"save", target});
    ASSERT_TRUE(child.ready());
    // The save holds its whole temporary file for a minute before the rename.
    const QDir dir(folder.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dir.entryList({"photo.tif.tmp-*"}, QDir::Files).isEmpty(); }, 30000));

    child.signal(SIGTERM);
    ASSERT_TRUE(child.process.waitForFinished(20000));
    EXPECT_EQ(child.process.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(dir.entryList(QDir::Files | QDir::Hidden), QStringList{"photo.tif"});
    QFile kept(target);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "the photo saved before");
}

TEST(QuitSignal, WithStepThreesTagCopyPreparedItsFolderGoes)
{
    const char* path = std::getenv("PATH");
    if (tv::find_program_on_path("exiftool", path ? path : "").empty())
        GTEST_SKIP() << "exiftool is not installed";
    QTemporaryDir photos;
    const QString photo = photos.filePath("photo.jpg");
    std::ofstream(photo.toStdString()) << "not much of a photo";
    Child child;
    child.start(TV_QUIT_CHILD, {"tags", photo});
    ASSERT_TRUE(child.ready());
    ASSERT_EQ(child.tagFolders().size(), 1);
    ASSERT_TRUE(child.endedBy(SIGTERM));
    EXPECT_TRUE(child.tagFolders().isEmpty()) << child.tagFolders().join(' ').toStdString();
}

namespace {
// Whether this is a sanitizer's build: its shadow memory takes terabytes of
// address space up front.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif
} // namespace

namespace {

struct HeldUpCase {
    const char* name;
    const char* mode;
    bool repeated;
};

void PrintTo(const HeldUpCase& c, std::ostream* os) { *os << c.name; }

class HeldUpQuit : public ::testing::TestWithParam<HeldUpCase> {};

} // namespace

TEST_P(HeldUpQuit, TheProgramEndsByTheSignalAtOnce)
{
    // "stuck": the main thread sleeps for a minute, so the first signal's
    // quit waits; the next one ends the program by the default action.
    // Signals sent before the first is handled merge into one, so the test
    // repeats them. "waiting": the main thread waits for a job held up for
    // a minute and cannot see the signal; one SIGTERM must still end the
    // program, once the quit's grace is over.
    const HeldUpCase& c = GetParam();
    Child child;
    child.start(TV_QUIT_CHILD, {c.mode});
    ASSERT_TRUE(child.ready());
    QElapsedTimer clock;
    clock.start();
    child.signal(SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            if (c.repeated)
                child.signal(SIGTERM);
            // The event loop between two calls may see the end first, and
            // waiting for a process already ended fails.
            return child.process.state() == QProcess::NotRunning || child.process.waitForFinished(100);
        },
        45000));
    // Well before the child's own minute is over, with room for a loaded
    // machine's slow start of the signal's handling.
    EXPECT_LT(clock.elapsed(), 50000);
    EXPECT_EQ(child.process.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(child.process.exitCode(), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(QuitSignal, HeldUpQuit,
                         ::testing::Values(HeldUpCase{"SecondSignalWhileTheMainThreadSleeps", "stuck", true},
                                           HeldUpCase{"OneSignalWhileTheMainThreadWaitsForAHeldUpJob", "waiting",
                                                      false}),
                         [](const ::testing::TestParamInfo<HeldUpCase>& held) { return std::string(held.param.name); });

namespace {

struct ShortOfThreadsCase {
    const char* name;
    const char* mode;
    bool limitsAddressSpace;
};

void PrintTo(const ShortOfThreadsCase& c, std::ostream* os) { *os << c.name; }

class ShortOfThreads : public ::testing::TestWithParam<ShortOfThreadsCase> {};

} // namespace

TEST_P(ShortOfThreads, JobsAndDrawingEnd)
{
    // "no-threads": the child's address space is limited after its start so
    // that no thread's stack fits any more. "few-threads": the system gave
    // the jobs pool one thread and Qt's pool two at start, and refuses
    // those pools any other. "three-threads": the system gave three threads
    // in all at start, which both pools share. Six jobs at once (spread over photos) and Qt's
    // drawing of large images must still end, on the threads made at start
    // and on their callers, instead of waiting for ever for a thread the
    // system refused.
    if (GetParam().limitsAddressSpace && kSanitizerBuild)
        GTEST_SKIP() << "a sanitizer's shadow memory takes terabytes of address space: its child cannot be "
                        "held to an address-space limit";
    Child child;
    child.start(TV_QUIT_CHILD, {GetParam().mode});
    ASSERT_TRUE(child.ready());
    ASSERT_TRUE(child.process.waitForFinished(60000)) << "the jobs or the drawing wait for ever";
    EXPECT_EQ(child.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.process.exitCode(), 0);
    EXPECT_EQ(child.process.readAll().trimmed().toStdString(), "done 6 1500x1000 3000x2000");
}

INSTANTIATE_TEST_SUITE_P(
    WorkerThreads, ShortOfThreads,
    ::testing::Values(ShortOfThreadsCase{"NoMoreThreadsAfterStart", "no-threads", true},
                      ShortOfThreadsCase{"FewThreadsMadeAtStart", "few-threads", false},
                      ShortOfThreadsCase{"ThreeThreadsInAllAtStart", "three-threads", false}),
    [](const ::testing::TestParamInfo<ShortOfThreadsCase>& c) { return std::string(c.param.name); });

TEST(WorkerThreads, ThePoolsKeepTheirThreadsWhenIdle)
{
    // A thread let go after a while idle would have to be made again for
    // the next job, when the system may refuse it. The child asks its pools
    // to let threads go after 0.1 s before they are filled; a second later
    // every thread made at start must still be there.
    Child child;
    child.start(TV_QUIT_CHILD, {"idle"});
    ASSERT_TRUE(child.process.waitForFinished(60000));
    EXPECT_EQ(child.process.exitCode(), 0);
    const QStringList said = QString::fromUtf8(child.process.readAllStandardOutput()).trimmed().split(' ');
    ASSERT_EQ(said.size(), 3) << said.join(' ').toStdString();
    EXPECT_EQ(said[0], "pooled");
    EXPECT_GE(said[1].toInt(), 2);
    EXPECT_EQ(said[2], said[1]);
}

TEST(WorkerThreads, WhenTheSystemRefusesEveryThreadAtStartTheProgramSaysSoAndEnds)
{
    // No job could ever run: instead of windows that wait for ever, an
    // alert says what failed, why and what to do, and the program ends.
    Child child;
    child.start(TV_QUIT_CHILD, {"refused"});
    ASSERT_TRUE(child.process.waitForFinished(60000));
    EXPECT_EQ(child.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.process.exitCode(), 1);
    const QString shown = QString::fromUtf8(child.process.readAllStandardOutput());
    EXPECT_TRUE(shown.contains("could not start the threads it works on")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("not enough memory")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Close other programs")) << shown.toStdString();
}

namespace {

struct FewThreadsCase {
    const char* name;
    const char* threads; // the threads the system gives from the start on
    int exitCode;
    const char* said;    // on the standard output, in order
};

void PrintTo(const FewThreadsCase& c, std::ostream* os) { *os << c.name; }

class StartWithFewThreads : public ::testing::TestWithParam<FewThreadsCase> {};

} // namespace

TEST_P(StartWithFewThreads, EndsWithItsWordsOrGoesOnAndTheBusAnswers)
{
    // Qt's D-Bus connection runs on a thread Qt makes the first time the
    // session bus is asked for, as its accessibility bridge does while the
    // first window (or the alert that the program cannot start) is built;
    // when the system refused that thread, the program waited for ever with
    // nothing on screen. Whatever the system gives, the start now says on
    // the error stream that it cannot start and ends (no thread for any
    // window), or says so in its alert, or goes on; and once a window can
    // be built, the bus answers.
    if (kSanitizerBuild)
        GTEST_SKIP() << "a sanitizer makes threads through its own pthread_create, in front of the one the "
                        "child counts them with";
    const FewThreadsCase& c = GetParam();
    Child child;
    // No bus to reach: asking for it makes Qt's thread all the same, and
    // fails at once, without starting one.
    const QByteArray noBus = "unix:path=" + child.temp.filePath("no-bus").toUtf8();
    QProcessEnvironment env = child.process.processEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(noBus));
    env.remove("DISPLAY");
    child.process.setProcessEnvironment(env);
    child.start(TV_QUIT_CHILD, {"bus", c.threads});
    ASSERT_TRUE(child.process.waitForFinished(60000)) << "the start waits for ever";
    EXPECT_EQ(child.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.process.exitCode(), c.exitCode);
    EXPECT_EQ(QString::fromUtf8(child.process.readAllStandardOutput()).trimmed().toStdString(), c.said);
    const std::string error = child.process.readAllStandardError().toStdString();
    EXPECT_EQ(error.find("could not start the threads it works on") != std::string::npos, c.exitCode != 0)
        << error;
}

INSTANTIATE_TEST_SUITE_P(
    AppStartup, StartWithFewThreads,
    ::testing::Values(FewThreadsCase{"NoThread", "0", 1, ""},
                      FewThreadsCase{"OneThread", "1", 1,
                                     "bus\nError\nTonalvista cannot start: the system could not start the threads "
                                     "it works on (not enough memory). Close other programs, or give Tonalvista "
                                     "more memory, then start it again."},
                      FewThreadsCase{"ThreeThreads", "3", 0, "started\nbus"}),
    [](const ::testing::TestParamInfo<FewThreadsCase>& c) { return std::string(c.param.name); });

TEST(AppStartup, UnderAnAddressSpaceLimitThreadsLeaveTheWindowsTheirRoom)
{
    // Each thread reserves its stack; a start that gave the threads what its
    // windows needed built none (the allocator's failure ended it) or drew
    // them black. With less room than the windows need, the start says in
    // its alert that it cannot start; with enough, it goes on.
    if (kSanitizerBuild)
        GTEST_SKIP() << "a sanitizer's shadow memory takes terabytes of address space: its child cannot be "
                        "held to an address-space limit";
    for (const auto& [megabytes, exitCode] : {std::pair{"48", 1}, std::pair{"400", 0}}) {
        Child child;
        child.start(TV_QUIT_CHILD, {"room", megabytes});
        ASSERT_TRUE(child.process.waitForFinished(60000)) << megabytes << " MB: the start waits for ever";
        EXPECT_EQ(child.process.exitStatus(), QProcess::NormalExit) << megabytes << " MB";
        EXPECT_EQ(child.process.exitCode(), exitCode) << megabytes << " MB";
        const std::string said = child.process.readAllStandardOutput().toStdString();
        EXPECT_EQ(said.find("could not start the threads it works on") != std::string::npos, exitCode != 0)
            << megabytes << " MB: " << said;
    }
}

TEST(AppStartup, ASavePastTheFileSizeLimitFailsInsteadOfEndingTheProgram)
{
    // Started as a shell would start it, SIGXFSZ at its default (ending the
    // process) and a file-size limit below the image's size: the start-up
    // ignores the signal, so the write fails with EFBIG and the save says
    // so, its temporary file removed and the older file left as it was.
    QTemporaryDir folder;
    const QString target = folder.filePath("photo.tif");
    {
        std::ofstream(target.toStdString()) << "the photo saved before";
    }
    Child child;
    child.process.setChildProcessModifier([] {
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    child.start(TV_QUIT_CHILD, {"save-now", target});
    ASSERT_TRUE(child.process.waitForFinished(60000));
    ASSERT_EQ(child.process.exitStatus(), QProcess::NormalExit) << "ended by signal " << child.process.exitCode();
    const std::string said = child.process.readAllStandardOutput().toStdString();
    EXPECT_NE(said.find("larger than the system allows"), std::string::npos) << said;
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"photo.tif"});
    QFile kept(target);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "the photo saved before");
}

TEST(AppStartup, TemporaryFilesOfEndedRunsAreRemovedAtStart)
{
    // A process that has ended, and this test's process, which runs.
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string base = tv::kSourcePhotosDumpName;
    const std::string endedFile = base + "." + std::to_string(ended) + ".aB3dE9";
    const std::string runningFile = base + "." + std::to_string(::getpid()) + ".aB3dE9";

    Child program({{"TV_LIST_AND_QUIT", "1"}});
    for (const std::string& name : {endedFile, runningFile, std::string("other-program.tmp")})
        std::ofstream(program.temp.filePath(QString::fromStdString(name)).toStdString()) << "x";
    program.start(TV_APP_BINARY, {});
    ASSERT_TRUE(program.process.waitForFinished(60000));
    EXPECT_EQ(program.process.exitCode(), 0);
    EXPECT_EQ(program.files(), (QStringList{QString::fromStdString(runningFile), "other-program.tmp"}));
}

TEST(AppStartup, AKilledSavesFileGoesAtTheNextStartAndNotWhileItRuns)
{
    QTemporaryDir folder, data;
    const QString target = folder.filePath("photo.tif");
    {
        std::ofstream(target.toStdString()) << "the photo saved before";
    }
    const QDir dir(folder.path());
    const QByteArray dataHome = data.path().toUtf8();
    Child saver({{"XDG_DATA_HOME", dataHome.constData()}});
    saver.start(TV_QUIT_CHILD, {"save", target});
    ASSERT_TRUE(saver.ready());
    // The save holds its whole temporary file for a minute before the rename.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dir.entryList({"photo.tif.tmp-*"}, QDir::Files).isEmpty(); }, 30000));
    auto start = [&] {
        Child program({{"XDG_DATA_HOME", dataHome.constData()}, {"TV_LIST_AND_QUIT", "1"}});
        program.start(TV_APP_BINARY, {});
        return program.process.waitForFinished(60000) && program.process.exitCode() == 0;
    };

    // Another start while the save's process runs leaves its file alone.
    ASSERT_TRUE(start());
    EXPECT_EQ(dir.entryList({"photo.tif.tmp-*"}, QDir::Files).size(), 1);
    // Killed outright: no clean-up of its own.
    ASSERT_TRUE(saver.endedBy(SIGKILL));
    ASSERT_EQ(dir.entryList({"photo.tif.tmp-*"}, QDir::Files).size(), 1);

    ASSERT_TRUE(start());
    EXPECT_EQ(dir.entryList(QDir::Files | QDir::Hidden), QStringList{"photo.tif"});
    QFile kept(target);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "the photo saved before");
}
