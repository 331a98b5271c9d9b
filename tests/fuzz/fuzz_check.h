// fuzz_check.h: a property of a fuzz target that must hold; a failure aborts, which libFuzzer
// reports as a crash and keeps the input for.
#ifndef TOVA_FUZZ_CHECK_H
#define TOVA_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_REQUIRE(cond, ...)                                                              \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                               \
            std::fputc('\n', stderr);                                                        \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

#endif
