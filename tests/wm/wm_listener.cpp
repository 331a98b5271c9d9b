// A stand-in window manager for the tests: selects the substructure masks on
// the root window and prints one line per client message it receives.
//
// Usage: wm_listener [both|redirect|notify]  (the masks it selects; both by
// default, as a window manager does).
//
// Output, one line each, flushed at once:
//   ready
//   client_message atom=NAME format=F l=L0,L1,L2,L3,L4 send_event=S window=W
// It prints "ready" only after the selection has reached the server, so a
// message sent after that line is seen.  It exits when standard input
// reaches end of file or the X connection goes away.

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

namespace
{

bool g_select_failed = false;

int note_error(Display *, XErrorEvent *error)
{
    // BadAccess: another client already holds the redirect on the root.
    g_select_failed = true;
    (void)error;
    return 0;
}

struct display_closer {
    void operator()(Display *d) const { XCloseDisplay(d); }
};

struct x_freer {
    void operator()(char *p) const { XFree(p); }
};

void report(Display *dpy, const XClientMessageEvent &ev)
{
    std::unique_ptr<char, x_freer> name{XGetAtomName(dpy, ev.message_type)};
    std::printf("client_message atom=%s format=%d l=%ld,%ld,%ld,%ld,%ld send_event=%d window=%lu\n",
                name ? name.get() : "(none)", ev.format, ev.data.l[0], ev.data.l[1], ev.data.l[2],
                ev.data.l[3], ev.data.l[4], ev.send_event ? 1 : 0, ev.window);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string_view which = argc > 1 ? argv[1] : "both";
    long mask = which == "redirect" ? SubstructureRedirectMask
                : which == "notify" ? SubstructureNotifyMask
                : which == "both"   ? SubstructureRedirectMask | SubstructureNotifyMask
                                    : 0;
    if (mask == 0) {
        std::fprintf(stderr, "usage: wm_listener [both|redirect|notify]\n");
        return 2;
    }
    std::unique_ptr<Display, display_closer> dpy{XOpenDisplay(nullptr)};
    if (!dpy) {
        std::fprintf(stderr, "wm_listener: cannot open display '%s'\n", XDisplayName(nullptr));
        return 2;
    }
    XSetErrorHandler(note_error);
    XSelectInput(dpy.get(), DefaultRootWindow(dpy.get()), mask);
    XSync(dpy.get(), False);
    if (g_select_failed) {
        std::fprintf(stderr, "wm_listener: another window manager holds the root window\n");
        return 3;
    }
    std::puts("ready");
    std::fflush(stdout);

    pollfd fds[2] = {{ConnectionNumber(dpy.get()), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (XPending(dpy.get()) > 0) {
            XEvent ev;
            XNextEvent(dpy.get(), &ev);
            // Create, destroy and other notifications (GTK's hidden leader
            // window among them) are not what the tests look at.
            if (ev.type == ClientMessage)
                report(dpy.get(), ev.xclient);
        }
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0) {
            char buf[64];
            if (read(STDIN_FILENO, buf, sizeof buf) <= 0)
                return 0;
        }
        if (fds[0].revents & (POLLHUP | POLLERR))
            return 1;
    }
}
