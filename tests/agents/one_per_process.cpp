// one_per_process.cpp: a gtest main that runs every selected test in a process of its own.
//
// The dispatcher starts and stops once per process, so a test that shuts it
// down cannot share a process with the next one.  ctest already runs one test
// per process; run by hand, the binary re-executes itself once per test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> selected_tests()
{
    std::vector<std::string> names;
    auto *unit = testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); i++) {
        const auto *suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); j++) {
            const auto *info = suite->GetTestInfo(j);
            if (info->should_run())
                names.push_back(std::string(suite->name()) + "." + info->name());
        }
    }
    return names;
}

int run_child(const std::string &name)
{
    std::string filter = "--gtest_filter=" + name;
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        setenv("TOVA_ONE_TEST", "1", 1);
        execl("/proc/self/exe", "test", filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Filtering is done by the time environments are set up, so should_run() is settled here.
class Splitter : public testing::Environment {
public:
    void SetUp() override
    {
        if (getenv("TOVA_ONE_TEST") != nullptr)
            return;
        auto names = selected_tests();
        if (names.size() <= 1)
            return;
        int failed = 0;
        for (const auto &name : names) {
            fflush(stdout);
            if (run_child(name) != 0) {
                fprintf(stderr, "FAILED in its own process: %s\n", name.c_str());
                failed++;
            }
        }
        printf("%zu tests, each in its own process; %d failed\n", names.size(), failed);
        fflush(stdout);
        _exit(failed == 0 ? 0 : 1);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(std::make_unique<Splitter>().release());  // gtest owns it
    return RUN_ALL_TESTS();
}
