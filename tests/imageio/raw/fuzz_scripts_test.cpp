// fuzz/smoke and fuzz/campaign count what a target and its judge report:
// the target's exit, libFuzzer's files of this run and a finding's line,
// never a sanitizer's words that a RAW reader's excused report left in the
// log. Run on a build folder of fake targets: shell scripts that print what
// a target prints and end as it ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "kit/scratch_dir.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// Every target fuzz/targets.sh names (the smoke stage runs them all).
const char* const kTargets[] = {"fuzz_tiff",         "fuzz_psd",          "fuzz_radiance",   "fuzz_photo_metadata",
                                "fuzz_jpeg",         "fuzz_xmp_settings", "fuzz_ghost_mask", "fuzz_dng",
                                "fuzz_raw_identify", "fuzz_photo",        "fuzz_settings",   "fuzz_icc"};

// A target of the fake build: what libFuzzer prints of a run, and before
// that the lines and the ending that TV_FAKE_<its name> holds (a shell
// snippet, in which $prefix is libFuzzer's artifact prefix).
constexpr char kFakeTarget[] = R"sh(#!/bin/bash
prefix=
for a in "$@"; do case $a in -artifact_prefix=*) prefix=${a#-artifact_prefix=} ;; esac; done
echo "INFO: Seed: 1"
case_of="TV_FAKE_${0##*/}"
eval "${!case_of:-}"
printf '#100\tDONE   cov: 10 ft: 20 corp: 1/1b exec/s: 100 rss: 30Mb\n'
echo "stat::number_of_executed_units: 100"
exit 0
)sh";

// What a RAW reader's sanitizer wrote when LibRaw's code crashed in it.
constexpr char kReaderReport[] = R"sh(echo "================================================================="
echo "==7001==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000038 (pc 0x7f0 bp 0x0 sp 0x7ff T0)"
echo "    #0 0x7f686b93049e in LibRaw::parse_tiff_ifd(int) (/lib/x86_64-linux-gnu/libraw_r.so.20+0x8549e)"
echo "SUMMARY: AddressSanitizer: SEGV (/lib/x86_64-linux-gnu/libraw_r.so.20+0x8549e) in LibRaw::parse_tiff_ifd(int)"
echo "src/x.cpp:1:2: runtime error: load of misaligned address"
echo "==7001==ABORTING"
)sh";

// The end of a target that aborted: libFuzzer's lines and its crash file.
constexpr char kAborted[] = R"sh(echo "==4242== ERROR: libFuzzer: deadly signal"
echo "SUMMARY: libFuzzer: deadly signal"
echo x >"${prefix}crash-1"; echo "Test unit written to ${prefix}crash-1"
exit 1
)sh";

struct ScriptCase {
    const char* name;
    const char* target;        // the fake target that behaves so
    std::string run;           // what it prints and how it ends (TV_FAKE_<target>)
    bool reports;              // the script counts a report of it
    const char* said;          // a text its verdict holds
    bool unjudgedCall = false; // it printed a RAW reader call not judged, which the verdict counts
};

const ScriptCase kCases[] = {
    // A reader's report the judge could not judge is printed with the
    // call's line; the target goes on and exits 0.
    {"child_report_not_judged", "fuzz_dng",
     std::string("echo \"RAW reader: /tmp/tvfuzz-1-4.dng: not judged: its reader was killed from outside:\"\n") +
         kReaderReport +
         "echo \"LibRaw's own road on the same file was stopped by the clock, waiting for a processor\"\n",
     false, "", true},
    // The target's own sanitizer report ends it.
    {"own_sanitizer_report", "fuzz_photo",
     std::string("echo \"==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602 at pc 0x55\"\n"
                 "echo \"==4242==ABORTING\"\n") +
         kAborted,
     true, "exit 1; fuzz_photo-crash-1; ==4242==ERROR: AddressSanitizer: heap-buffer-overflow"},
    // The judge's finding, and an oracle's, name the report, whatever
    // reader reports they print beside them.
    {"judge_finding", "fuzz_raw_identify",
     std::string("echo \"RAW reader: /tmp/tvfuzz-1-4.dng: a fault of the program's own code: its reader died of signal "
                 "6:\"\n") +
         kReaderReport + kAborted,
     true, "; RAW reader: /tmp/tvfuzz-1-4.dng: a fault of the program's own code"},
    {"oracle_finding", "fuzz_settings",
     std::string("echo \"finding: fuzz_settings: method 3: an engine refuses settings held to their bounds\"\n") +
         kAborted,
     true, "; finding: fuzz_settings: method 3: an engine refuses settings held to their bounds"},
    // Killed from outside, or by the system: no word in its log.
    {"killed_without_a_word", "fuzz_tiff", "kill -9 $$", true, "exit 137"},
    // A crash file an earlier run left in the artifacts folder is not this
    // run's (the test leaves one there before the script starts).
    {"earlier_crash_file", "fuzz_jpeg", "", false, ""},
    // A target that says nothing but libFuzzer's lines.
    {"clean", "fuzz_icc", "", false, ""},
};

struct Ran {
    int status = -1; // the script's exit status
    std::string output;
};

// Runs `script` (bash, its arguments after it) with these variables added to
// the environment; its standard output and error together.
Ran run_script(const std::vector<std::string>& args, const std::vector<std::string>& variables, const fs::path& log)
{
    std::vector<std::string> all{"/bin/bash"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env(variables);
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    Ran ran;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    ran.output = text.str();
    return ran;
}

// The line that gives a target's verdict: the smoke stage's "passed T: ..."
// or "FAILED T (...)", the campaign's table row of T.
std::string verdict_line(const std::string& output, const std::string& target)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("passed " + target + ":", 0) == 0 || line.rfind("FAILED " + target + " ", 0) == 0 ||
            line.rfind(target + " ", 0) == 0)
            return line;
    return std::string();
}

struct FuzzScripts : ::testing::TestWithParam<const char*> {};

} // namespace

// Each case is a target of one run of the script: its verdict, the number
// of reports and the run's exit say what was counted.
TEST_P(FuzzScripts, CountWhatTheTargetAndItsJudgeReport)
{
    const bool smoke = std::string(GetParam()) == "smoke";
    const tvkit::ScratchDir scratch("tv_fuzz_scripts");
    const fs::path build = scratch.path("build"), work = scratch.path("work");
    fs::create_directories(build / "fuzz");
    const auto program = [&](const std::string& name, const std::string& text) {
        const fs::path p = build / "fuzz" / name;
        std::ofstream(p) << text;
        fs::permissions(p, fs::perms::owner_all);
    };
    program("tv_fuzz_seeds", "#!/bin/sh\nexit 0\n");
    program("reader_descriptors", "#!/bin/sh\nexit 0\n");
    for (const char* t : kTargets)
        program(t, kFakeTarget);
    const fs::path earlier = work / "artifacts" / "fuzz_jpeg-crash-0";
    fs::create_directories(earlier.parent_path());
    std::ofstream(earlier) << "x";
    fs::last_write_time(earlier, fs::file_time_type::clock::now() - std::chrono::hours(1));

    std::vector<std::string> variables = {"TV_FUZZ_TESTDATA=" + scratch.path("no-testdata").string(),
                                          "TV_FUZZ_PARALLEL=2"};
    std::string only = "TV_FUZZ_ONLY=";
    int reports = 0;
    for (const ScriptCase& c : kCases) {
        variables.push_back(std::string("TV_FAKE_") + c.target + "=" + c.run);
        only += std::string(only.back() == '=' ? "" : " ") + c.target;
        reports += c.reports;
    }
    variables.push_back(only);
    const std::string fuzz = TV_FUZZ_SCRIPTS_DIR;
    const Ran ran = run_script(smoke ? std::vector<std::string>{fuzz + "/smoke", build.string(), work.string(), "1"}
                                     : std::vector<std::string>{fuzz + "/campaign", "1", build.string(), work.string()},
                               variables, scratch.path("out.txt"));

    EXPECT_EQ(ran.status, 1) << ran.output;
    const std::string counted = smoke ? "fuzz: " + std::to_string(int(std::size(kTargets)) - reports) + " passed, " +
                                            std::to_string(reports) + " failed"
                                      : "; " + std::to_string(reports) + " report(s); 1 RAW reader call(s) not judged";
    EXPECT_NE(ran.output.find(counted), std::string::npos) << counted << "\n" << ran.output;
    for (const ScriptCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string line = verdict_line(ran.output, c.target);
        const std::string verdict = smoke ? (c.reports ? "FAILED " : "passed ") : (c.reports ? " REPORT (" : " clean");
        EXPECT_NE(line.find(verdict), std::string::npos) << line;
        EXPECT_NE(line.find(c.said), std::string::npos) << line;
        if (smoke) {
            EXPECT_EQ(line.find("; 1 RAW reader call(s) not judged") != std::string::npos, c.unjudgedCall) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, FuzzScripts, ::testing::Values("smoke", "campaign"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });
