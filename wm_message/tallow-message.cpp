// tallow-message: sends one command word to the running window manager as an
// X11 client message on the root window, then exits.

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libintl.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace
{

constexpr const char *text_domain = "ketil-tallow";

constexpr const char *usage_line =
    "tallow-message (restart|reload-theme|enable-keybindings|disable-keybindings|"
    "enable-mouse-button-modifiers|disable-mouse-button-modifiers|toggle-verbose)";

// Every call that needs the Display asks GDK again; they all get the one
// connection that gtk_init opened.
Display *xdisplay()
{
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

// The window manager selects the substructure masks on the root window, so a
// message sent with them reaches it and nobody else.
void send_client_message(const char *atom_name, long data0)
{
    XEvent event{};  // data.l[3] and data.l[4] carry 0
    event.xclient.type = ClientMessage;
    event.xclient.serial = 0;
    event.xclient.send_event = True;
    event.xclient.display = xdisplay();
    event.xclient.window = gdk_x11_get_default_root_xwindow();
    event.xclient.message_type = XInternAtom(xdisplay(), atom_name, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = data0;
    event.xclient.data.l[1] = 0;
    event.xclient.data.l[2] = 0;

    XSendEvent(xdisplay(), gdk_x11_get_default_root_xwindow(), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(xdisplay());
    XSync(xdisplay(), False);
}

void send_restart_message()
{
    send_client_message("_TALLOW_RESTART_MESSAGE", 0);
}

void send_reload_theme_message()
{
    send_client_message("_TALLOW_RELOAD_THEME_MESSAGE", 0);
}

void send_set_keybindings_message(int enable)
{
    send_client_message("_TALLOW_SET_KEYBINDINGS_MESSAGE", static_cast<long>(enable));
}

void send_set_mousemods_message(int enable)
{
    send_client_message("_TALLOW_SET_MOUSEMODS_MESSAGE", static_cast<long>(enable));
}

void send_toggle_verbose_message()
{
    send_client_message("_TALLOW_TOGGLE_VERBOSE", 0);
}

[[noreturn]] void print_usage_and_exit()
{
    g_printerr(dgettext(text_domain, "Usage: %s\n"), usage_line);
    exit(1);
}

struct command {
    std::string_view word;
    void (*send)(int arg);
    int arg;
};

// Matched in this order, exactly; the first equal word wins.
constexpr std::array commands{
    command{"restart", [](int) { send_restart_message(); }, 0},
    command{"reload-theme", [](int) { send_reload_theme_message(); }, 0},
    command{"enable-keybindings", send_set_keybindings_message, 1},
    command{"disable-keybindings", send_set_keybindings_message, 0},
    command{"enable-mouse-button-modifiers", send_set_mousemods_message, 1},
    command{"disable-mouse-button-modifiers", send_set_mousemods_message, 0},
    command{"toggle-verbose", [](int) { send_toggle_verbose_message(); }, 0},
};

}  // namespace

int main(int argc, char **argv)
{
    bind_textdomain_codeset(text_domain, "UTF-8");

    // The senders talk Xlib through GDK's X11 backend.  In a Wayland session
    // GDK would otherwise pick its Wayland backend, hand back no Xlib
    // Display and the first Xlib call would crash; forced to X11 it uses
    // the session's X server (XWayland) instead.
    gdk_set_allowed_backends("x11");

    // Ends the process with GTK's own message when no display can be opened.
    gtk_init(&argc, &argv);

    if (argc <= 1)
        print_usage_and_exit();

    const std::string_view word = argv[1];
    for (const command &c : commands) {
        if (c.word == word) {
            c.send(c.arg);
            return 0;
        }
    }
    print_usage_and_exit();
}
