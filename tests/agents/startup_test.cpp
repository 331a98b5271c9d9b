// startup_test.cpp: every failed start-up of the dispatcher ends the process with its message.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "fake_agents.h"
#include "tova_agents.h"
#include "tova_pool.h"

namespace {
// Read by the pthread_create below. Tests set it only inside a death test's child, so the test
// process itself keeps creating threads normally.
bool g_fail_create = false;
}

// Lets a test refuse the consumer thread.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                              void *arg)
{
    using create_f = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    // RTLD_NEXT finds the next pthread_create in lookup order, the one this definition hides.
    // Being static, it is looked up once, on the first call.
    static auto real = reinterpret_cast<create_f>(dlsym(RTLD_NEXT, "pthread_create"));
    // A refused creation returns EAGAIN and starts no thread.
    if (g_fail_create)
        return EAGAIN;
    return real(thread, attr, routine, arg);
}

namespace {

using testing::ExitedWithCode;

class AgentStartupDeathTest : public testing::Test {
protected:
    // The "threadsafe" style makes each death test's child re-execute the binary and run only that
    // test, instead of forking the current process as it stands.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AgentStartupDeathTest, FailedSlmEndsTheProcess)
{
    // The pattern spans the child's whole standard error. The message must therefore be its only
    // output, ended by exactly one newline.
    EXPECT_EXIT(
        {
            fake_agents::set_slm_init_result(-1);
            tova_agent_init(libtova_init());
        },
        ExitedWithCode(1), "^Failed to initialize tova slm\n$");
}

TEST_F(AgentStartupDeathTest, ModuleThatDoesNotInitialiseEndsTheProcess)
{
    EXPECT_EXIT(
        {
            fake_agents::set_module_fails_init("tova-diagnosis", true);
            tova_agent_init(libtova_init());
        },
        ExitedWithCode(1), "^Failed to initialize tova diagnosis\n$");
    // Each EXPECT_EXIT runs in its own child, so the diagnosis module's failure setting is not in
    // force when the retire module is tried.
    EXPECT_EXIT(
        {
            fake_agents::set_module_fails_init("tova-retire", true);
            tova_agent_init(libtova_init());
        },
        ExitedWithCode(1), "^Failed to initialize tova retire\n$");
}

TEST_F(AgentStartupDeathTest, UnknownModuleEndsTheProcess)
{
    EXPECT_EXIT(
        {
            fake_agents::set_module_missing("tova-diagnosis", true);
            tova_agent_init(libtova_init());
        },
        ExitedWithCode(1), "^Failed to initialize tova diagnosis\n$");
    EXPECT_EXIT(
        {
            fake_agents::set_module_missing("tova-retire", true);
            tova_agent_init(libtova_init());
        },
        ExitedWithCode(1), "^Failed to initialize tova retire\n$");
}

// The flag is set in the child only, so thread creation fails there while the dispatcher starts
// its consumer thread.
TEST_F(AgentStartupDeathTest, NoConsumerThreadEndsTheProcess)
{
    EXPECT_EXIT(
        {
            g_fail_create = true;
            tova_agent_init(libtova_init());
        },
        ExitedWithCode(1), "^Failed to initialize agents\n$");
}

// A healthy start in a child: the same binary's doubles do let the dispatcher start.
TEST_F(AgentStartupDeathTest, HealthyStartReturns)
{
    // The message is printed only after tova_agent_fini returns, so matching it shows that
    // initialisation came back and shutdown finished.
    EXPECT_EXIT(
        {
            tova_agent_init(libtova_init());
            tova_agent_fini();
            fprintf(stderr, "started and stopped\n");
            exit(0);
        },
        ExitedWithCode(0), "^started and stopped\n$");
}

}  // namespace
