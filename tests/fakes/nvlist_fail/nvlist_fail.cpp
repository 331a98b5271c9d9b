// nvlist_fail.cpp: wrappers of nvlist_dup and malloc that fail once on demand.
#include "nvlist_fail.h"

#include <cstdlib>

#include "nvlist.h"

namespace {
// Armed error for this thread's next nvlist_dup; zero means nothing is armed.
thread_local int t_dup_error;
thread_local bool t_malloc_fails;
thread_local size_t t_dup_calls;
thread_local size_t t_malloc_calls;
}  // namespace

extern "C" {
// With --wrap, the linker binds these names to the library's own functions, so the wrappers can
// forward to them.
int __real_nvlist_dup(nvlist_handle source, nvlist_handle *copyp, int kmflag);
void *__real_malloc(size_t size);

int __wrap_nvlist_dup(nvlist_handle source, nvlist_handle *copyp, int kmflag)
{
    // Counted before the armed check, so a call made to fail still shows in dup_calls.
    t_dup_calls++;
    if (int err = t_dup_error; err != 0) {
        // Cleared before returning, so a second call goes through unless the test arms it again.
        t_dup_error = 0;
        return err;
    }
    return __real_nvlist_dup(source, copyp, kmflag);
}

void *__wrap_malloc(size_t size)
{
    t_malloc_calls++;
    if (t_malloc_fails) {
        t_malloc_fails = false;
        return nullptr;
    }
    return __real_malloc(size);
}
}

namespace nvlist_fail {
void fail_next_dup(int error) { t_dup_error = error; }
void fail_next_malloc() { t_malloc_fails = true; }
size_t dup_calls() { return t_dup_calls; }
size_t malloc_calls() { return t_malloc_calls; }
}  // namespace nvlist_fail
