/* fake_log.h: a recording stand-in for the daemon log, linked into module tests. */
#ifndef TOVA_FAKE_LOG_H
#define TOVA_FAKE_LOG_H

#include <string>
#include <vector>

namespace fake_log {

struct Line {
    int priority;
    std::string text;
    bool operator==(const Line &) const = default;
};

/* Everything logged since the last clear(), in order; safe to call from any thread. */
std::vector<Line> lines();
std::vector<std::string> texts();
void clear();
/* Echo each line to stderr as well (handy when a test fails). */
void set_echo(bool on);

}  // namespace fake_log

#endif
