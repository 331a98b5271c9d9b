// namespace_child.h: runs a piece of a test in a forked child inside private namespaces.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace namespace_child
{

struct Result {
    bool ran = false;  // false: the namespaces could not be made; `text` says why
    std::string text;  // what the body returned, or the reason it did not run
    int status = -1;   // the child's wait status
};

// Forks; the child unshares `flags` (CLONE_NEWNS also makes every mount private), calls
// `body`, sends back its result and exits. The parent waits and returns what came back.
Result run(int flags, const std::function<std::string()> &body);

// For tests that start threads: runs this test binary again, limited to `test_name`, in a
// forked child that has unshared `flags`, with `env_name` set so the test knows it is inside.
// Returns the child's exit status, or `cannot_unshare` when the namespaces could not be made.
constexpr int cannot_unshare = 77;
int rerun_self(int flags, const char *test_name, const char *env_name);

}  // namespace namespace_child
