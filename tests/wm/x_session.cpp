// Child processes, a private Xvfb and the stand-in window manager for the
// X tests.  Single-threaded: the tests fork only from the main thread.

#include "x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <thread>

// Gives clean_environment access to this process's own variables.
extern char **environ;

namespace xtest
{

using clock = std::chrono::steady_clock;

// Copies every variable except those starting with a dropped prefix, then appends LC_ALL=C as the
// last entry, which tests rely on. The prefixes include "=", so "DISPLAY=:0" is dropped but
// "DISPLAYS=1" is kept.
std::vector<std::string> clean_environment()
{
    static constexpr std::string_view dropped[] = {
        "DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="};
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string_view var = *e;
        bool drop = false;
        for (std::string_view d : dropped)
            drop = drop || var.starts_with(d);
        if (!drop)
            env.emplace_back(var);
    }
    // Messages untranslated, so that texts can be compared.
    env.emplace_back("LC_ALL=C");
    return env;
}

namespace
{

// Clamps at zero so that poll with a passed deadline returns at once; a negative timeout would
// make poll wait forever.
int remaining_ms(clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// O_CLOEXEC keeps both ends out of any exec'd program. The copies made by dup2 onto 0..3 do not
// carry the flag, so only those copies reach the child.
bool make_pipe(unique_fd &r, unique_fd &w)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    r.reset(fds[0]);
    w.reset(fds[1]);
    return true;
}

// The pointers point into v's strings and are valid only while v lives unchanged. The trailing
// null is required by execve.
std::vector<char *> c_strings(const std::vector<std::string> &v)
{
    std::vector<char *> out;
    out.reserve(v.size() + 1);
    for (const std::string &s : v)
        out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Everything here runs in the child between fork and exec: system calls only.
[[noreturn]] void exec_child(int in, int out, int err, int fd3, char *const argv[],
                             char *const envp[], int report_fd)
{
    // Descriptor numbers 0..3 may be taken by the sources themselves, so move
    // each one above 3 first.
    int src[4] = {in, out, err, fd3};
    // Without this step the sources could clobber each other. For example, if err were descriptor
    // 1, dup2(out, 1) would overwrite it before it was copied to 2. After the move, every source
    // is 10 or above.
    for (int &fd : src) {
        if (fd >= 0 && fd <= 3)
            fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    }
    // A negative source leaves that descriptor number as it is.
    bool moved = true;
    for (int target = 0; target < 4; ++target)
        moved = moved && (src[target] < 0 || dup2(src[target], target) == target);
    if (moved)
        execve(argv[0], argv, envp);
    // errno from a failed dup2 or execve goes back through the report pipe. _exit skips the
    // parent's atexit handlers and stdio buffers copied by the fork.
    int e = errno;
    (void)!write(report_fd, &e, sizeof e);
    _exit(127);
}

}  // namespace

child::child(child &&o) noexcept
    : pid_(o.pid_), in_(std::move(o.in_)), out_(std::move(o.out_)), err_(std::move(o.err_))
{
    // A pid of -1 keeps the moved-from object's destructor from killing the process.
    o.pid_ = -1;
}

std::optional<child> child::start(const std::vector<std::string> &argv,
                                  const std::vector<std::string> &env, const options &opts,
                                  std::string &error)
{
    unique_fd in_r, in_w, out_r, out_w, err_r, err_w, rep_r, rep_w, null_fd;
    null_fd.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
    // null_fd serves as stdin, stdout or stderr for any stream that is not piped. The report pipe
    // is always made, to learn whether exec succeeded.
    if (!null_fd || !make_pipe(rep_r, rep_w) || (opts.pipe_stdin && !make_pipe(in_r, in_w)) ||
        (opts.capture_output && (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)))) {
        error = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<char *> cargv = c_strings(argv);
    std::vector<char *> cenv = c_strings(env);
    int in = opts.pipe_stdin ? in_r.get() : null_fd.get();
    int out = opts.capture_output ? out_w.get() : null_fd.get();
    // Precedence for standard error: captured pipe, then opts.stderr_fd, then /dev/null.
    int err = opts.capture_output   ? err_w.get()
              : opts.stderr_fd >= 0 ? opts.stderr_fd
                                    : null_fd.get();

    // Both argument arrays are built before fork, so the child only makes system calls.
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (pid == 0)
        exec_child(in, out, err, opts.fd3, cargv.data(), cenv.data(), rep_w.get());

    child c;
    c.pid_ = pid;
    // Closes the parent's write end. The child's copy closes on exec, so read then sees end of
    // file on success; without this step, read would block forever.
    rep_w.reset();
    int exec_errno = 0;
    ssize_t n;
    do
        n = read(rep_r.get(), &exec_errno, sizeof exec_errno);
    while (n < 0 && errno == EINTR);
    // A full errno value means exec failed; zero bytes means it succeeded. On failure the
    // destructor of c kills and reaps the child.
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        error = argv[0] + ": " + std::strerror(exec_errno);
        return std::nullopt;  // c reaps the child
    }
    // The parent keeps the write end of stdin and the read ends of the output pipes. The
    // child-side ends close when the locals go out of scope.
    c.in_ = std::move(in_w);
    c.out_ = std::move(out_r);
    c.err_ = std::move(err_r);
    return c;
}

std::optional<int> child::wait(std::chrono::milliseconds bound)
{
    if (pid_ < 0)
        return std::nullopt;
    auto deadline = clock::now() + bound;
    // A pidfd turns readable when the child ends; without one (old kernels)
    // fall back to polling with short naps.
    unique_fd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid_, 0))};
    for (;;) {
        int status = 0;
        // WNOHANG returns at once, so a child that has already ended is reaped without waiting.
        // The loop checks again after each poll wake-up or nap.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return status;
        }
        // Any error other than EINTR, such as the child already having been reaped, ends the wait
        // with nothing.
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return std::nullopt;
        }
        // When the bound runs out the child is killed and reaped, and nothing is returned, as the
        // header states.
        if (clock::now() >= deadline) {
            terminate();
            return std::nullopt;
        }
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            poll(&p, 1, remaining_ms(deadline));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

void child::terminate()
{
    if (pid_ < 0)
        return;
    // SIGKILL cannot be caught. The blocking waitpid then reaps the child so that no zombie is
    // left; it is retried only on EINTR.
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

child::~child()
{
    terminate();
}

bool run_result::exited() const
{
    return finished && WIFEXITED(status);
}

int run_result::exit_code() const
{
    // Returns -1 when the process was killed at the bound or ended by a signal.
    return exited() ? WEXITSTATUS(status) : -1;
}

run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    run_result res;
    std::string error;
    std::optional<child> c = child::start(argv, env, {}, error);
    if (!c) {
        res.err = error;
        return res;
    }
    auto deadline = clock::now() + step_bound;
    // Reads both streams in the same loop, so a child that fills one pipe is never stuck while the
    // other is being waited on. The reading and the final wait share one step_bound deadline.
    pollfd fds[2] = {{c->out().get(), POLLIN, 0}, {c->err().get(), POLLIN, 0}};
    std::string *sinks[2] = {&res.out, &res.err};
    int open_streams = 2;
    while (open_streams > 0 && clock::now() < deadline) {
        if (poll(fds, 2, remaining_ms(deadline)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // Gets whatever time remains. If reading used the whole bound, wait(0) checks once and then
    // kills the child.
    std::optional<int> status = c->wait(std::max(left, std::chrono::milliseconds(0)));
    res.finished = status.has_value();
    res.status = status.value_or(0);
    return res;
}

// Returns one line without its newline and keeps the rest buffered for the next call. Returns
// nothing on timeout or end of file, so an unterminated last line is never returned.
std::optional<std::string> line_reader::next(clock::time_point deadline)
{
    for (;;) {
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        if (eof_)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        // r == 0 means poll timed out at the deadline.
        if (r <= 0)
            return std::nullopt;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            eof_ = true;
        else
            buf_.append(buf, static_cast<size_t>(n));
    }
}

xvfb::xvfb(child proc, std::string display) : proc_(std::move(proc)), display_(std::move(display))
{
}

std::unique_ptr<xvfb> xvfb::start(std::string &error)
{
    unique_fd ready_r, ready_w;
    if (!make_pipe(ready_r, ready_w)) {
        error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    // The server's complaints are kept in memory and shown if it fails.
    unique_fd log{memfd_create("xvfb-log", MFD_CLOEXEC)};
    child::options opts;
    opts.capture_output = false;
    opts.fd3 = ready_w.get();
    opts.stderr_fd = log.get();
    // -noreset: atoms live as long as the server, also between clients.
    std::optional<child> proc = child::start({XVFB_PATH, "-displayfd", "3", "-nolisten", "tcp",
                                              "-noreset", "-screen", "0", "320x240x24"},
                                             clean_environment(), opts, error);
    if (!proc)
        return nullptr;
    // Closes the parent's copy so that end of file arrives if the server dies without writing a
    // number.
    ready_w.reset();

    // Xvfb writes the display number it took once it accepts connections.
    line_reader lines(ready_r.get());
    std::optional<std::string> number = lines.next(clock::now() + step_bound);
    unsigned value = 0;
    if (!number || number->empty() ||
        std::from_chars(number->data(), number->data() + number->size(), value).ec != std::errc{}) {
        proc->terminate();
        // pread from offset 0 reads up to 4096 bytes the server wrote, without moving the file
        // position that the server's writes left at the end.
        std::string text(4096, '\0');
        ssize_t n = log ? pread(log.get(), text.data(), text.size(), 0) : -1;
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        error = "Xvfb did not report a display; its output:\n" + text;
        return nullptr;
    }
    return std::make_unique<xvfb>(std::move(*proc), ":" + std::to_string(value));
}

xvfb::~xvfb()
{
    if (proc_.pid() > 0) {
        // SIGTERM lets the server shut down on its own. wait kills it if it is still running after
        // step_bound.
        kill(proc_.pid(), SIGTERM);
        proc_.wait(step_bound);
    }
}

std::ostream &operator<<(std::ostream &os, const client_message &m)
{
    // Prints the fields in the order wm_listener uses, so gtest failure output is easy to compare
    // against its lines.
    return os << "{atom=" << m.atom << " format=" << m.format << " l=" << m.l[0] << ',' << m.l[1]
              << ',' << m.l[2] << ',' << m.l[3] << ',' << m.l[4] << " send_event=" << m.send_event
              << " window=" << m.window << '}';
}

// Accepts exactly six whitespace-separated fields in wm_listener's order, each beginning with its
// key, e.g. "client_message atom=X format=32 l=1,0,0,0,0 send_event=1 window=123".
std::optional<client_message> parse_client_message(std::string_view line)
{
    std::istringstream in{std::string(line)};
    std::string tag, atom, format, l, send_event, window;
    if (!(in >> tag >> atom >> format >> l >> send_event >> window) || tag != "client_message")
        return std::nullopt;
    auto value = [](std::string_view field, std::string_view key) -> std::optional<std::string> {
        if (!field.starts_with(key))
            return std::nullopt;
        return std::string(field.substr(key.size()));
    };
    auto number = [](std::string_view s, auto &out) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // Requires the whole field to be consumed, so "32x" is rejected.
        return ec == std::errc{} && p == s.data() + s.size();
    };
    client_message m;
    auto a = value(atom, "atom="), f = value(format, "format="), d = value(l, "l="),
         s = value(send_event, "send_event="), w = value(window, "window=");
    if (!a || !f || !d || !s || !w || !number(*f, m.format) || !number(*s, m.send_event) ||
        !number(*w, m.window))
        return std::nullopt;
    m.atom = *a;
    std::string_view words = *d;
    // Demands exactly five words: a comma must follow each of the first four and none the fifth,
    // so "1,0,0,0" and "1,0,0,0,0,0" both fail.
    for (size_t i = 0; i < m.l.size(); ++i) {
        size_t comma = words.find(',');
        bool last = i + 1 == m.l.size();
        if ((comma == std::string_view::npos) != last ||
            !number(words.substr(0, last ? words.size() : comma), m.l[i]))
            return std::nullopt;
        words.remove_prefix(last ? words.size() : comma + 1);
    }
    return m;
}

std::unique_ptr<wm_listener> wm_listener::start(const std::vector<std::string> &env,
                                                std::string &error, const std::string &masks)
{
    child::options opts;
    // Output is captured by default. The stdin pipe stays open while this object lives; when it is
    // destroyed, the listener sees end of file and exits.
    opts.pipe_stdin = true;
    std::optional<child> proc = child::start({WM_LISTENER_PATH, masks}, env, opts, error);
    if (!proc)
        return nullptr;
    auto l = std::make_unique<wm_listener>(std::move(*proc));
    // Waiting for "ready" ensures the root window selection reached the server before any test
    // sends a message.
    std::optional<std::string> first = l->lines_.next(clock::now() + step_bound);
    if (first != "ready") {
        error = "wm_listener did not report ready (got '" + first.value_or("<nothing>") + "')";
        return nullptr;
    }
    return l;
}

std::vector<client_message> wm_listener::received(Display *dpy, std::string &error)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.send_event = True;
    ev.xclient.window = DefaultRootWindow(dpy);
    ev.xclient.message_type = XInternAtom(dpy, marker_atom, False);
    ev.xclient.format = 32;
    // A fresh number each call, so a late marker from an earlier call cannot end this one.
    ev.xclient.data.l[0] = ++marker_;
    // Both masks are selected, so a listener holding either mask receives the marker. XSync pushes
    // the send to the server before reading starts.
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(dpy, False);

    std::vector<client_message> got;
    auto deadline = clock::now() + step_bound;
    while (std::optional<std::string> line = lines_.next(deadline)) {
        std::optional<client_message> m = parse_client_message(*line);
        if (!m) {
            error = "wm_listener printed an unexpected line: " + *line;
            return got;
        }
        // Only the marker carrying this call's number ends the collection.
        if (m->atom == marker_atom && m->l[0] == marker_)
            return got;
        got.push_back(std::move(*m));
    }
    // Reached when the deadline passes or the listener's output ends before the marker shows up.
    error = "the marker message did not come back from wm_listener";
    return got;
}

}  // namespace xtest
