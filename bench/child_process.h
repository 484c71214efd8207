// Work measured in a process of its own, for the benchmarks that compare us
// file to file with another program: the wall time from fork to reaping, and
// the process's peak resident memory from its resource usage (ru_maxrss), so
// that our figures and the other program's are the same kind. A forked child
// starts with the benchmark process's heap pages mapped, so our peak
// includes what the benchmark held at the fork (an overstatement, never an
// understatement); the other program's includes its own start-up.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tvbench {

// The median of a run's figures (0 for none).
inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Runs body in a forked child (its return value the exit status) and sets
// the wall time and the child's peak resident memory. False when the child
// could not run or did not exit with 0.
inline bool run_child(const std::function<int()>& body, double* seconds, double* peakMb)
{
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0)
        std::_Exit(body());
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return false;
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs program with its argument list (argv[0] is the program; never a
// shell, so no path is ever parsed as shell words), its output and messages
// sent to /dev/null, as run_child measures it; `environment` adds or
// replaces variables of the program's environment (name, value).
inline bool run_program(const std::string& program, const std::vector<std::string>& args, double* seconds,
                        double* peakMb, const std::vector<std::pair<std::string, std::string>>& environment = {})
{
    return run_child(
        [&]() {
            for (const auto& [name, value] : environment)
                setenv(name.c_str(), value.c_str(), 1);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            return 127;
        },
        seconds, peakMb);
}

} // namespace tvbench
