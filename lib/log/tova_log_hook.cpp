// tova_log_hook.cpp: the hook the libraries' modules log through, and its default.
#include "tova_log_hook.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace
{

// One write per line, so that lines of two threads do not interleave; errno is left as found,
// as the daemon's log leaves it.
void log_to_stderr(int, const char *format, ...)
{
    int saved = errno;
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n >= 0) {
        size_t length =
            static_cast<size_t>(n) < sizeof line - 2 ? static_cast<size_t>(n) : sizeof line - 2;
        line[length] = '\n';
        std::fwrite(line, 1, length + 1, stderr);
    }
    errno = saved;
}

// The format attribute is for callers; the atomic holds the bare pointer type.
using hook_ptr = void (*)(int, const char *, ...);
std::atomic<hook_ptr> g_hook{log_to_stderr};

}  // namespace

extern "C" void tova_log_set_hook(tova_log_fn fn)
{
    g_hook.store(fn != nullptr ? fn : log_to_stderr, std::memory_order_release);
}

extern "C" tova_log_fn tova_log_hook(void)
{
    return g_hook.load(std::memory_order_acquire);
}
