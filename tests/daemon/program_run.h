// program_run.h: running the real programs from a test, with bounded waits, for the daemon's
// end-to-end tests.
#ifndef TOVA_TESTS_PROGRAM_RUN_H
#define TOVA_TESTS_PROGRAM_RUN_H

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tova_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kDeadline = 30s;

// Waits until `done`, at most `limit`, so that a broken program fails the test, not hangs it.
inline bool wait_until(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = kDeadline)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

inline std::string slurp(const fs::path &path)
{
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A finished program: its exit status (128 + signal when killed) and what it wrote.
struct Result {
    int status = -1;
    std::string err;
    std::string out;
};

// Runs `args` in place of this forked child; 127 when it cannot.
[[noreturn]] inline void exec_args(std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
}

// Starts `args` with its standard output and error in files; the caller reaps it.
inline pid_t spawn(std::vector<std::string> args, const fs::path &out, const fs::path &err)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "r", stdin) || !freopen(err.c_str(), "w", stderr) ||
            !freopen(out.c_str(), "w", stdout))
            _exit(126);
        exec_args(args);
    }
    return pid;
}

// Runs a program to its end, with `input` on its standard input.
inline Result run(std::vector<std::string> args, const fs::path &scratch,
                  const std::string &input = "")
{
    fs::path err = scratch / "run.err", in = scratch / "run.in", out = scratch / "run.out";
    std::ofstream(in) << input;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!freopen(in.c_str(), "r", stdin) || !freopen(err.c_str(), "w", stderr) ||
            !freopen(out.c_str(), "w", stdout))
            _exit(126);
        exec_args(args);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(err),
            slurp(out)};
}

}  // namespace tova_test

#endif
