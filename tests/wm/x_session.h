// Test support for programs that talk to an X server: child processes with
// captured output and bounded waits, a private Xvfb per test, and a stand-in
// window manager that reports the client messages it receives.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tova_fd.h"

namespace xtest
{

// Upper bound for any one step (server start, a program run, a reply).  It
// only keeps a broken run from hanging; nothing is measured against it.
inline constexpr std::chrono::seconds step_bound{60};

using tova::unique_fd;

// The environment of this process without the variables that choose a
// display or a toolkit backend, so each test says which server it means.
std::vector<std::string> clean_environment();

// A started child process; the destructor kills and reaps one still running.
class child
{
   public:
    struct options {
        bool pipe_stdin = false;
        bool capture_output = true;
        int fd3 = -1;        // handed to the child as descriptor 3 when set
        int stderr_fd = -1;  // where standard error goes when not captured
    };
    // Returns the reason in `error` when the program could not be started.
    static std::optional<child> start(const std::vector<std::string> &argv,
                                      const std::vector<std::string> &env, const options &opts,
                                      std::string &error);
    child(child &&o) noexcept;
    child &operator=(child &&) = delete;
    ~child();

    pid_t pid() const { return pid_; }
    unique_fd &in() { return in_; }
    unique_fd &out() { return out_; }
    unique_fd &err() { return err_; }
    // Raw wait status, or nothing when the child outlived the bound (it is
    // then killed).
    std::optional<int> wait(std::chrono::milliseconds bound);
    void terminate();

   private:
    child() = default;
    pid_t pid_ = -1;
    unique_fd in_, out_, err_;
};

struct run_result {
    bool finished = false;  // false: killed at the bound
    int status = 0;         // raw wait status
    std::string out, err;
    bool exited() const;
    int exit_code() const;
};

// Runs a program to its end, collecting both output streams.
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env);

// Reads newline-terminated lines from a descriptor, each within a deadline.
class line_reader
{
   public:
    explicit line_reader(int fd) : fd_(fd) {}
    std::optional<std::string> next(std::chrono::steady_clock::time_point deadline);

   private:
    int fd_;
    std::string buf_;
    bool eof_ = false;
};

// A private X server on a free display number.
class xvfb
{
   public:
    // Nothing and a reason when the server could not be started.
    static std::unique_ptr<xvfb> start(std::string &error);
    xvfb(child proc, std::string display);
    ~xvfb();
    const std::string &display() const { return display_; }

   private:
    child proc_;
    std::string display_;
};

struct client_message {
    std::string atom;
    int format = 0;
    std::array<long, 5> l{};
    int send_event = 0;
    unsigned long window = 0;
    bool operator==(const client_message &) const = default;
};
std::ostream &operator<<(std::ostream &os, const client_message &m);
std::optional<client_message> parse_client_message(std::string_view line);

// The stand-in window manager (the wm_listener program of these tests).
class wm_listener
{
   public:
    // Nothing and a reason when it did not report ready.
    // `masks` is "both" (a window manager), "redirect" or "notify".
    static std::unique_ptr<wm_listener> start(const std::vector<std::string> &env,
                                              std::string &error,
                                              const std::string &masks = "both");
    // Sends a marker message on `dpy` and returns every client message the
    // listener reported before the marker.  Requests of one client are
    // handled in order and a program's XSync returns only once its send is
    // done, so a message from a program that has exited is never missed.
    // Sets `error` when the marker did not come back.
    std::vector<client_message> received(Display *dpy, std::string &error);

    explicit wm_listener(child proc) : proc_(std::move(proc)), lines_(proc_.out().get()) {}

   private:
    child proc_;
    line_reader lines_;
    long marker_ = 0;
};

inline constexpr const char *marker_atom = "_WM_TEST_MARKER";

}  // namespace xtest
