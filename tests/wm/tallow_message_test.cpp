// tallow-message against a real X server: a private Xvfb per test and a
// stand-in window manager that reports the client messages reaching it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "x_session.h"

namespace
{

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using xtest::client_message;

// The exact text tallow-message must write to standard error on a bad command line. It is compared
// whole, so any change to the command list or its wording has to be made here as well.
constexpr const char *usage_text =
    "Usage: tallow-message (restart|reload-theme|enable-keybindings|disable-keybindings|"
    "enable-mouse-button-modifiers|disable-mouse-button-modifiers|toggle-verbose)\n";

// Lets unique_ptr close the test's own connection. The member order below closes it before the
// server goes away.
struct display_closer {
    void operator()(Display *d) const { XCloseDisplay(d); }
};

class TallowMessage : public ::testing::Test
{
   protected:
    // Skips rather than fails when the Xvfb binary is absent. Every test gets a new server, so
    // atoms and listeners from one test never reach another. A failed ASSERT here keeps the test
    // body from running.
    void SetUp() override
    {
        if (access(XVFB_PATH, X_OK) != 0)
            GTEST_SKIP() << "no X server to test against: " XVFB_PATH
                            " is missing (install the xvfb package)";
        std::string error;
        server_ = xtest::xvfb::start(error);
        ASSERT_TRUE(server_) << error;
        dpy_.reset(XOpenDisplay(server_->display().c_str()));
        ASSERT_TRUE(dpy_) << "cannot open display " << server_->display();
    }

    // clean_environment drops any inherited DISPLAY, so the private server's display is appended
    // here. For a server on ":5" the last entry is "DISPLAY=:5".
    std::vector<std::string> env() const
    {
        std::vector<std::string> e = xtest::clean_environment();
        e.push_back("DISPLAY=" + server_->display());
        return e;
    }

    // A failed ASSERT inside a void helper only returns from the helper, which is why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    void start_wm()
    {
        std::string error;
        wm_ = xtest::wm_listener::start(env(), error);
        ASSERT_TRUE(wm_) << error;
    }

    // Returns every message the listener reported before the marker sent on dpy_. A missing marker
    // is a nonfatal failure, and whatever was gathered is still returned. wm_ must have been
    // started first.
    std::vector<client_message> received()
    {
        std::string error;
        std::vector<client_message> got = wm_->received(dpy_.get(), error);
        EXPECT_EQ(error, "");
        return got;
    }

    // This overload takes the environment explicitly for tests that must control DISPLAY
    // themselves. argv[0] is the path of the built program.
    static xtest::run_result tallow(const std::vector<std::string> &args,
                                    const std::vector<std::string> &env)
    {
        std::vector<std::string> argv{TALLOW_MESSAGE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return xtest::run(argv, env);
    }
    xtest::run_result tallow(const std::vector<std::string> &args) const
    {
        return tallow(args, env());
    }

    // Describes the message each command must produce: format 32, only the first data word set,
    // send_event 1 because it came through XSendEvent, and addressed to the default screen's root
    // window.
    client_message expected(const std::string &atom, long word) const
    {
        return {atom, 32, {word, 0, 0, 0, 0}, 1, DefaultRootWindow(dpy_.get())};
    }

    // Passing True asks the server whether the atom exists without creating it, so the check does
    // not disturb the test.
    bool atom_exists(const char *name) const { return XInternAtom(dpy_.get(), name, True) != None; }

    // Destroyed in reverse: the window manager, our connection, the server.
    std::unique_ptr<xtest::xvfb> server_;
    std::unique_ptr<Display, display_closer> dpy_;
    std::unique_ptr<xtest::wm_listener> wm_;
};

// Checks a run that must succeed silently: a normal exit with code 0 and nothing written to either
// stream.
void expect_sent(const xtest::run_result &r)
{
    EXPECT_TRUE(r.exited()) << "status " << r.status << ", stderr: " << r.err;
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

struct command_case {
    const char *word;
    const char *atom;
    long data;
};

void PrintTo(const command_case &c, std::ostream *os)
{
    *os << c.word;
}

// CreatesAnAtomNoClientHasMadeYet picks indexes 0, 1, 2, 4 and 6 as the first entry for each of
// the five distinct atoms. Reordering this table means updating that list too.
constexpr command_case command_cases[] = {
    {"restart", "_TALLOW_RESTART_MESSAGE", 0},
    {"reload-theme", "_TALLOW_RELOAD_THEME_MESSAGE", 0},
    {"enable-keybindings", "_TALLOW_SET_KEYBINDINGS_MESSAGE", 1},
    {"disable-keybindings", "_TALLOW_SET_KEYBINDINGS_MESSAGE", 0},
    {"enable-mouse-button-modifiers", "_TALLOW_SET_MOUSEMODS_MESSAGE", 1},
    {"disable-mouse-button-modifiers", "_TALLOW_SET_MOUSEMODS_MESSAGE", 0},
    {"toggle-verbose", "_TALLOW_TOGGLE_VERBOSE", 0},
};

class TallowCommand : public TallowMessage, public ::testing::WithParamInterface<command_case>
{
};

TEST_P(TallowCommand, ArrivesAtTheWindowManagerOnce)
{
    const command_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_wm());
    expect_sent(tallow({c.word}));
    // ElementsAre with a single element checks both the content and that exactly one message
    // arrived.
    EXPECT_THAT(received(), ElementsAre(expected(c.atom, c.data)));
}

// Test names may only hold letters, digits and underscores, so hyphens are removed: "reload-theme"
// becomes "reloadtheme".
INSTANTIATE_TEST_SUITE_P(EveryCommand, TallowCommand, ::testing::ValuesIn(command_cases),
                         [](const auto &info) {
                             std::string name = info.param.word;
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(TallowMessage, SwitchPairsDifferOnlyInTheFirstDataWord)
{
    ASSERT_NO_FATAL_FAILURE(start_wm());
    const std::pair<const char *, const char *> pairs[] = {
        {"enable-keybindings", "disable-keybindings"},
        {"enable-mouse-button-modifiers", "disable-mouse-button-modifiers"},
    };
    for (auto [on, off] : pairs) {
        SCOPED_TRACE(on);
        // Both commands run before received(), so the two messages come back in the order they
        // were sent.
        expect_sent(tallow({on}));
        expect_sent(tallow({off}));
        std::vector<client_message> got = received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].l[0], 1);
        EXPECT_EQ(got[1].l[0], 0);
        // Copies over the one word known to differ, so the equality below compares every other
        // field.
        got[1].l[0] = got[0].l[0];
        EXPECT_EQ(got[0], got[1]);
    }
}

struct usage_case {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const usage_case &c, std::ostream *os)
{
    *os << c.name;
}

class TallowUsage : public TallowMessage, public ::testing::WithParamInterface<usage_case>
{
};

// An empty received() shows that no message went out even though a listener was running.
TEST_P(TallowUsage, PrintsUsageSendsNothingAndFails)
{
    ASSERT_NO_FATAL_FAILURE(start_wm());
    xtest::run_result r = tallow(GetParam().args);
    ASSERT_TRUE(r.exited()) << "status " << r.status << ", stderr: " << r.err;
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, usage_text);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(received(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    BadCommandLines, TallowUsage,
    ::testing::Values(usage_case{"NoArgument", {}}, usage_case{"OtherCase", {"Restart"}},
                      usage_case{"LongerWord", {"restart-now"}},
                      usage_case{"ShorterWord", {"restar"}},
                      // Only the first remaining argument is the command.
                      usage_case{"EmptyThenCommand", {"", "restart"}},
                      usage_case{"UnknownThenCommand", {"bogus", "toggle-verbose"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Uses two listeners instead of start_wm, one with the redirect mask only and one with the notify
// mask only. The single reload-theme message must reach both.
TEST_F(TallowMessage, ReachesClientsSelectingEitherSubstructureMask)
{
    std::string error;
    auto redirect = xtest::wm_listener::start(env(), error, "redirect");
    ASSERT_TRUE(redirect) << error;
    auto notify = xtest::wm_listener::start(env(), error, "notify");
    ASSERT_TRUE(notify) << error;
    expect_sent(tallow({"reload-theme"}));
    for (auto *l : {redirect.get(), notify.get()}) {
        EXPECT_THAT(l->received(dpy_.get(), error),
                    ElementsAre(expected("_TALLOW_RELOAD_THEME_MESSAGE", 0)));
        EXPECT_EQ(error, "");
    }
}

TEST_F(TallowMessage, ArgumentsAfterTheCommandAreIgnored)
{
    ASSERT_NO_FATAL_FAILURE(start_wm());
    // Only the first argument is the command. The rest, including another command word, must not
    // produce a second message.
    expect_sent(tallow({"restart", "toggle-verbose", "--junk", "extra"}));
    EXPECT_THAT(received(), ElementsAre(expected("_TALLOW_RESTART_MESSAGE", 0)));
}

TEST_F(TallowMessage, ToolkitOptionsAreTakenOutBeforeTheCommand)
{
    ASSERT_NO_FATAL_FAILURE(start_wm());
    std::vector<std::string> no_display = xtest::clean_environment();
    // DISPLAY is left out of the environment, so only the --display option can point the program
    // at the private server. The option is tried both as two words and in the "=" form.
    expect_sent(tallow({"--display", server_->display(), "reload-theme"}, no_display));
    expect_sent(tallow({"--display=" + server_->display(), "toggle-verbose"}, no_display));
    EXPECT_THAT(received(), ElementsAre(expected("_TALLOW_RELOAD_THEME_MESSAGE", 0),
                                        expected("_TALLOW_TOGGLE_VERBOSE", 0)));
}

TEST_F(TallowMessage, CreatesAnAtomNoClientHasMadeYet)
{
    ASSERT_NO_FATAL_FAILURE(start_wm());
    // One command per atom; the server is fresh, so none of them exists.
    const command_case *firsts[] = {&command_cases[0], &command_cases[1], &command_cases[2],
                                    &command_cases[4], &command_cases[6]};
    // Confirms that no atom exists before any command has run on the fresh server.
    for (const command_case *c : firsts)
        ASSERT_FALSE(atom_exists(c->atom)) << c->atom << " exists on a fresh server";
    for (const command_case *c : firsts) {
        SCOPED_TRACE(c->word);
        expect_sent(tallow({c->word}));
        // The run itself must have interned the atom, since nothing else on this server has named
        // it.
        EXPECT_TRUE(atom_exists(c->atom));
        EXPECT_THAT(received(), ElementsAre(expected(c->atom, c->data)));
    }
}

TEST_F(TallowMessage, SucceedsWithNoWindowManagerListening)
{
    // No client has selected input on the root yet, so nothing receives this message. A listener
    // started afterwards must report nothing.
    expect_sent(tallow({"restart"}));
    // A window manager that starts afterwards is not handed the old message.
    ASSERT_NO_FATAL_FAILURE(start_wm());
    EXPECT_THAT(received(), IsEmpty());
}

// A display number no server holds: neither its socket nor its lock file exists.
std::string dead_display()
{
    // Counts up from 1000 until neither the socket nor the lock file is found; a display number in
    // use has at least one of them.
    for (int n = 1000;; ++n) {
        std::string num = std::to_string(n);
        struct stat st;
        if (stat(("/tmp/.X11-unix/X" + num).c_str(), &st) != 0 &&
            stat(("/tmp/.X" + num + "-lock").c_str(), &st) != 0)
            return ":" + num;
    }
}

TEST_F(TallowMessage, WithoutADisplayGtkFailsBeforeTheCommandIsRead)
{
    ASSERT_NO_FATAL_FAILURE(start_wm());
    std::vector<std::string> unset = xtest::clean_environment();
    std::vector<std::string> dead = unset;
    dead.push_back("DISPLAY=" + dead_display());
    const std::vector<std::string> arg_lists[] = {{"restart"}, {}};
    for (const auto &env : {unset, dead}) {
        for (const auto &args : arg_lists) {
            // clean_environment appends "LC_ALL=C" last, so env.back() names the case: "LC_ALL=C"
            // when DISPLAY is unset, "DISPLAY=:N" for the dead display.
            SCOPED_TRACE(env.back() + (args.empty() ? " no command" : " restart"));
            xtest::run_result r = tallow(args, env);
            // The program must end by itself within the bound. Any nonzero exit or death by signal
            // is then accepted as the failure.
            ASSERT_TRUE(r.finished) << r.err;
            EXPECT_FALSE(r.exited() && r.exit_code() == 0) << r.err;
            // The absence of usage text shows that the failure happened before the command was
            // checked.
            EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));
            EXPECT_THAT(r.err, HasSubstr("display"));
        }
    }
    // In particular nothing went to a server on a default display number.
    EXPECT_THAT(received(), IsEmpty());
}

}  // namespace
