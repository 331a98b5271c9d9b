// tova_event.cpp: `tova-event`, which posts one event to a running tovad.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tovad_escape.h"
#include "tovad_event_parse.h"
#include "tovad_options.h"
#include "tovad_util.h"

#ifndef TOVA_VERSION
// The fallback used when the build does not define TOVA_VERSION.
#define TOVA_VERSION "0"
#endif

namespace {

// The default wait for a full socket queue, used unless -t is given.
constexpr unsigned kDefaultTimeout = 5;
// -t accepts at most 86400 seconds, which is one day.
constexpr unsigned kMaxTimeout = 86400;

// These map to the same letters as the short option string in main, so each long and short form
// share one case.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"json", no_argument, nullptr, 'j'},
    {"socket", required_argument, nullptr, 's'},
    {"timeout", required_argument, nullptr, 't'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

void usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: tova-event [-s SOCKET] [-t SECONDS] CLASS [SUBCLASS] [NAME=VALUE ...]\n"
                 "       tova-event [-s SOCKET] [-t SECONDS] --json < EVENT.json\n"
                 "Posts one event to a running tovad.\n"
                 "\n"
                 "  -h, --help           show this help and exit\n"
                 "  -j, --json           read one event object {\"class\": ..., \"subclass\": ...,\n"
                 "                       \"payload\": {...}} from standard input\n"
                 "  -s, --socket=PATH    the daemon's event socket (default %s)\n"
                 "  -t, --timeout=SECONDS\n"
                 "                       give up when the daemon is too busy to take the event\n"
                 "                       within SECONDS (default %u; 0 waits without limit)\n"
                 "  -V, --version        show the version and exit\n"
                 "\n"
                 "A VALUE of digits only is sent as an integer, anything else as a string.\n",
                 tovad::kDefaultSocket, kDefaultTimeout);
}

// Messages quote the event and its parse errors; what reaches the terminal is escaped.
[[noreturn]] void fail(const std::string &message)
{
    // Exit status 1 is for failures at run time. Usage errors exit with 2.
    std::fprintf(stderr, "tova-event: %s\n", tovad::log_escape(message).c_str());
    std::exit(1);
}

// Reads no more than an event can hold (and a little trailing white space), so that endless
// input ends in an error rather than in all of memory.
std::string read_stdin_event()
{
    // The largest datagram plus 4096 bytes of room for trailing white space.
    constexpr size_t kMost = tovad::kMaxDatagram + 4096;
    std::string text;
    char buffer[8192];
    // Text grows by up to 8192 bytes per read. It can therefore pass kMost by at most one buffer
    // before this test stops it, and the size check below then refuses it.
    while (text.size() <= kMost) {
        // A count below the buffer size means end of input or an error. ferror below tells the two
        // apart.
        size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
        text.append(buffer, n);
        if (n < sizeof buffer)
            break;
    }
    if (std::ferror(stdin))
        fail(std::string("cannot read standard input: ") + std::strerror(errno));
    if (text.size() > kMost)
        fail("standard input holds more than an event can (" +
             std::to_string(tovad::kMaxDatagram) + " bytes); give one event of JSON");
    // Only trailing newlines and spaces are dropped, such as the newline echo adds. Tabs and
    // carriage returns stay in the text.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "tova-event: %s\nTry 'tova-event --help' for more information.\n",
                 tovad::log_escape(message).c_str());
    std::exit(2);
}

std::string event_from_args(int argc, char *argv[])
{
    // Views into argv, with CLASS first. They stay valid for the whole process.
    std::vector<std::string_view> words(argv, argv + argc);
    tovad::EventWords event = tovad::event_from_words(words);
    // The usage flag separates malformed words (exit 2) from an event that is wrong in itself
    // (exit 1).
    if (event.usage)
        usage_error(event.error);
    if (!event.error.empty())
        fail(event.error);
    return event.text;
}

unsigned parse_timeout(std::string_view text)
{
    unsigned seconds = 0;
    // Only a plain decimal number is accepted. "-1", "1.5" and "10s" are all refused, and 0
    // passes, meaning no limit.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        seconds > kMaxTimeout)
        usage_error("timeout '" + std::string(text) + "' must be whole seconds from 0 to " +
                    std::to_string(kMaxTimeout));
    return seconds;
}

// A full socket queue (the daemon busy with scripts) blocks sendto for as long as it stays
// full; the timeout bounds that wait.
void send_event(const std::string &socket_path, const std::string &text, unsigned timeout)
{
    // The call returns an errno value, or 0 once the datagram is sent.
    int err = tovad::event_socket_send(socket_path, text, timeout);
    if (err == 0)
        return;
    // A queue that stayed full gets its own message, with the hint about -t. Every other errno is
    // worded by event_socket_problem, which is given the path, the errno and "-s".
    if (err == EAGAIN || err == EWOULDBLOCK)
        fail("the daemon on " + socket_path + " is busy: its event queue stayed full for " +
             std::to_string(timeout) + " s; try again later, or wait longer with -t (0 waits " +
             "without limit)");
    fail(tovad::event_socket_problem(socket_path, err, "-s"));
}

}  // namespace

int main(int argc, char *argv[])
{
    std::string socket_path = tovad::kDefaultSocket;
    bool from_stdin = false;
    unsigned timeout = kDefaultTimeout;
    // With opterr 0, getopt prints nothing itself. Every complaint goes through usage_error, with
    // its hint to run --help.
    opterr = 0;
    for (;;) {
        // '+': NAME=VALUE arguments after CLASS may begin with '-'.
        int c = getopt_long(argc, argv, "+hjs:t:V", kLongOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'h': usage(stdout); return 0;
        case 'j': from_stdin = true; break;
        case 's': socket_path = optarg; break;
        case 't': timeout = parse_timeout(optarg); break;
        case 'V': std::printf("tova-event %s\n", TOVA_VERSION); return 0;
        // With opterr 0 and no leading ':' in the option string, both a missing argument and an
        // unknown option return '?'. optopt tells which option lacked its argument, and
        // argv[optind - 1] names the unknown word.
        case '?':
        default:
            if (optopt == 's')
                usage_error("option -s needs a socket path");
            if (optopt == 't')
                usage_error("option -t needs a number of seconds");
            usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    std::string text;
    if (from_stdin) {
        // The event must come from exactly one place, standard input or the words.
        if (optind != argc)
            usage_error("--json takes no CLASS or NAME=VALUE arguments");
        text = read_stdin_event();
    } else {
        if (optind >= argc)
            usage_error("no event class given");
        // Only the words after the options are passed on, so CLASS is the first of them.
        text = event_from_args(argc - optind, argv + optind);
    }
    // The daemon applies the same checks, but it can only log what it drops.
    tovad::Event event;
    std::string error;
    // The parsed event is not used. What matters is the verdict, because the text that is sent is
    // exactly the text that was checked.
    if (!tovad::event_parse(text, event, error))
        fail(error);
    // The exit status is 0 only after the daemon's socket took the datagram; send_event exits with
    // 1 otherwise.
    send_event(socket_path, text, timeout);
    return 0;
}
