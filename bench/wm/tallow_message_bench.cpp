// Messages per second that tallow-message delivers to a window manager on a
// private Xvfb, beside the two costs it is made of: starting a process, and
// sending one client message on a connection that is already open.

#include <getopt.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "x_session.h"

namespace
{

using clock_type = std::chrono::steady_clock;

// Lets std::unique_ptr close the Xlib connection when main returns, on every exit path after the
// display has been opened.
struct display_closer {
    void operator()(Display *d) const { XCloseDisplay(d); }
};

// One method's tally: how many messages were sent and how many seconds the sends alone took. Time
// spent in verify never enters `seconds`.
struct result {
    const char *name;
    long count = 0;
    double seconds = 0;
    // A zero time gives a rate of 0 rather than a division by zero. Example: 400 messages in 2.0 s
    // give 200 per second.
    double per_second() const { return seconds > 0 ? count / seconds : 0; }
};

// Runs `batch` sends at a time until `budget` of timed work has passed; after
// each batch, untimed, `verify` checks that the batch arrived.
bool measure(result &r, int batch, std::chrono::duration<double> budget,
             const std::function<bool()> &send, const std::function<bool(int)> &verify)
{
    // The budget is checked only between batches, so the timed total can pass it by up to one
    // batch. With a 3 s budget and batches of 0.4 s, the loop stops after 3.2 s of timed work.
    while (r.seconds < budget.count()) {
        auto t0 = clock_type::now();
        for (int i = 0; i < batch; ++i) {
            // One failed send ends the whole method. The partial batch is neither counted nor
            // timed.
            if (!send()) {
                std::fprintf(stderr, "tallow_message_bench: %s: a send failed\n", r.name);
                return false;
            }
        }
        // The clock is read before verify runs, so draining and checking the listener stays out of
        // the measured time.
        r.seconds += std::chrono::duration<double>(clock_type::now() - t0).count();
        r.count += batch;
        // Verify is told the batch size, so it can demand that exactly that many messages arrived
        // for this batch.
        if (!verify(batch)) {
            std::fprintf(stderr, "tallow_message_bench: %s: messages went missing\n", r.name);
            return false;
        }
    }
    return true;
}

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: tallow_message_bench [--help] [--seconds=N]\n"
                 "  --seconds=N  timed work per method, 1 to 600 (default 3)\n");
}

}  // namespace

int main(int argc, char **argv)
{
    int seconds = 3;
    static const option long_opts[] = {{"help", no_argument, nullptr, 'h'},
                                       {"seconds", required_argument, nullptr, 's'},
                                       {nullptr, 0, nullptr, 0}};
    // An unknown option, or --seconds without a value, comes back as something other than 'h' or
    // 's' and ends in the usage error.
    for (int c; (c = getopt_long(argc, argv, "hs:", long_opts, nullptr)) != -1;) {
        if (c == 'h') {
            usage(stdout);
            return 0;
        }
        if (c != 's') {
            usage(stderr);
            return 2;
        }
        std::string_view v = optarg;
        // The whole argument must be digits. "5s" stops at 's' and is refused, and the range check
        // turns away "0" and "601".
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
        if (ec != std::errc{} || p != v.data() + v.size() || seconds < 1 || seconds > 600) {
            std::fprintf(stderr,
                         "tallow_message_bench: --seconds: '%s' is not a whole number "
                         "from 1 to 600\n",
                         optarg);
            return 2;
        }
    }
    // The program takes no positional arguments.
    if (optind != argc) {
        usage(stderr);
        return 2;
    }

    std::string error;
    auto server = xtest::xvfb::start(error);
    if (!server) {
        std::fprintf(stderr, "tallow_message_bench: %s\n", error.c_str());
        return 1;
    }
    // This one connection serves both checks: the listener is asked through it what arrived, and
    // the Xlib method sends on it.
    std::unique_ptr<Display, display_closer> dpy{XOpenDisplay(server->display().c_str())};
    // Every child process (/bin/true, tallow-message and the listener) gets the clean environment
    // plus DISPLAY naming the private server.
    std::vector<std::string> env = xtest::clean_environment();
    env.push_back("DISPLAY=" + server->display());
    // The listener is started only when the display opened. The error message then tells "no
    // display" apart from a listener failure.
    auto wm = dpy ? xtest::wm_listener::start(env, error) : nullptr;
    if (!wm) {
        std::fprintf(stderr, "tallow_message_bench: %s\n", dpy ? error.c_str() : "no display");
        return 1;
    }

    // Fails if the listener reports an error or the count differs from n. Each message must also
    // carry the given atom name, format 32 and the root window, as tallow-message and the Xlib
    // method both send.
    auto arrived = [&](int n, const char *atom) {
        std::string err;
        std::vector<xtest::client_message> got = wm->received(dpy.get(), err);
        if (!err.empty() || got.size() != static_cast<size_t>(n))
            return false;
        for (const auto &m : got) {
            if (m.atom != atom || m.format != 32 || m.window != DefaultRootWindow(dpy.get()))
                return false;
        }
        return true;
    };
    const std::chrono::duration<double> budget{seconds};

    // Baseline: the cost of starting a process that does nothing and collecting its exit status.
    // It sends no message, so its verify always succeeds.
    result spawn{"process start (/bin/true)"};
    bool ok = measure(
        spawn, 20, budget, [&] { return xtest::run({"/bin/true"}, env).exit_code() == 0; },
        [](int) { return true; });

    result tallow{"tallow-message restart"};
    // `ok &&` skips every later method once one has failed.
    ok = ok && measure(
                   tallow, 20, budget,
                   [&] {
                       // A run counts as sent only with exit status 0 and nothing on standard
                       // error. Anything else is shown with its raw status and its stderr.
                       xtest::run_result r = xtest::run({TALLOW_MESSAGE_PATH, "restart"}, env);
                       if (r.exit_code() == 0 && r.err.empty())
                           return true;
                       std::fprintf(stderr, "tallow-message: status %d, stderr:\n%s", r.status,
                                    r.err.c_str());
                       return false;
                   },
                   [&](int n) { return arrived(n, "_TALLOW_RESTART_MESSAGE"); });

    result xlib{"XSendEvent+XSync, open connection"};
    // The atom is interned once, outside the timed sends, so the Xlib method pays for no extra
    // round trip to the server.
    Atom atom = XInternAtom(dpy.get(), "_TALLOW_RESTART_MESSAGE", False);
    // This method uses batches of 200 against 20 for the process methods, because one send costs
    // far less than starting a process.
    ok = ok && measure(
                   xlib, 200, budget,
                   [&] {
                       XEvent ev{};
                       ev.xclient.type = ClientMessage;
                       ev.xclient.window = DefaultRootWindow(dpy.get());
                       ev.xclient.message_type = atom;
                       ev.xclient.format = 32;
                       // Sending to the root with SubstructureRedirectMask reaches the client that
                       // has selected substructure redirection there, which is the window manager.
                       Status s =
                           XSendEvent(dpy.get(), DefaultRootWindow(dpy.get()), False,
                                      SubstructureRedirectMask | SubstructureNotifyMask, &ev);
                       // XSync waits for the server to process the request. Each timed send
                       // therefore includes a full round trip, not just queuing in Xlib's buffer.
                       XSync(dpy.get(), False);
                       // XSendEvent returns zero when Xlib could not convert the event for the
                       // wire.
                       return s != 0;
                   },
                   [&](int n) { return arrived(n, "_TALLOW_RESTART_MESSAGE"); });
    if (!ok)
        return 1;

    std::printf("%-36s %8s %9s %12s %12s\n", "method", "count", "seconds", "msgs/s", "us/msg");
    for (const result *r : {&spawn, &tallow, &xlib})
        std::printf("%-36s %8ld %9.3f %12.1f %12.1f\n", r->name, r->count, r->seconds,
                    r->per_second(), 1e6 / r->per_second());
    // Both figures are ratios of rates. Example: with spawn at 1000/s, tallow-message at 250/s and
    // Xlib at 25000/s, this prints 4.0x and 100x.
    std::printf(
        "tallow-message takes %.1fx a bare process start and %.0fx a send on an "
        "open connection\n",
        spawn.per_second() / tallow.per_second(), xlib.per_second() / tallow.per_second());
    return 0;
}
