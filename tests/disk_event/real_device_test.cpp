// real_device_test.cpp: a real kernel block device, through a real udev daemon, to the monitor.
//
// The test runs itself again in private network and mount namespaces: the udev daemon it starts
// there rebroadcasts only to our monitor, and writes its database, control socket and /dev/disk
// links into tmpfs mounts that vanish with the namespace. The loop device is detached (and
// removed, if the test made it) before the test ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fake_agents.h"
#include "fake_log.h"
#include "namespace_child.h"
#include "tova_agents.h"
#include "tova_pool.h"
#include "tovad_disk_event.h"

namespace
{

constexpr const char *child_env = "TOVA_DISK_EVENT_REAL_DEVICE";
constexpr const char *udevd_path = "/lib/systemd/systemd-udevd";
constexpr int skip_status = 78;  // the namespaced run found the machine unable; reason on stderr

[[noreturn]] void skip_inside(const std::string &why)
{
    fprintf(stderr, "real-device test skipped: %s\n", why.c_str());
    fflush(stderr);
    _exit(skip_status);
}

// Waits for a condition that an outside process brings about; false when it never came.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool logged(const std::string &text)
{
    auto texts = fake_log::texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The host's /dev stays reachable under `keep`; /dev itself becomes a tmpfs holding only the
// nodes the test and the udev daemon need, so that no link udev makes reaches the host.
void private_dev(const std::string &keep)
{
    ASSERT_EQ(mkdir(keep.c_str(), 0755), 0);
    ASSERT_EQ(mount("/dev", keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
        << strerror(errno);
    ASSERT_EQ(mount("tova-dev", "/dev", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    for (const char *node : {"null", "zero", "urandom", "loop-control"}) {
        std::string target = std::string("/dev/") + node;
        int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(mount((keep + "/" + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
            << node << ": " << strerror(errno);
    }
}

struct LoopDevice {
    int number = -1;
    int fd = -1;
    bool created = false;  // did not exist before: removed again at the end

    ~LoopDevice()
    {
        if (fd >= 0) {
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
        if (created && number >= 0) {
            int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
            if (control >= 0) {
                // The kernel refuses while the detach is still under way.
                for (int i = 0;
                     i < 100 && ioctl(control, LOOP_CTL_REMOVE, number) < 0 && errno == EBUSY; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                close(control);
            }
        }
    }
};

// Attaches `backing` to a free loop device, whose node is made visible under /dev.
void attach_loop(LoopDevice &loop, const std::string &backing, const std::string &host_dev)
{
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        skip_inside(std::string("/dev/loop-control: ") + strerror(errno));
    int before = 0;
    for (; before < 4096; before++)
        if (access(("/sys/block/loop" + std::to_string(before)).c_str(), F_OK) != 0)
            break;
    loop.number = ioctl(control, LOOP_CTL_GET_FREE);
    close(control);
    if (loop.number < 0)
        skip_inside(std::string("no free loop device: ") + strerror(errno));
    loop.created = loop.number >= before;

    std::string node = "/dev/loop" + std::to_string(loop.number);
    int fd = open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(mount((host_dev + "/loop" + std::to_string(loop.number)).c_str(), node.c_str(),
                    nullptr, MS_BIND, nullptr),
              0)
        << strerror(errno);

    loop.fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(loop.fd, 0) << node << ": " << strerror(errno);
    int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file, 0);
    int r = ioctl(loop.fd, LOOP_SET_FD, file);
    close(file);
    if (r < 0)
        skip_inside(std::string("LOOP_SET_FD: ") + strerror(errno));
}

void run_inside_namespaces()
{
    if (access(udevd_path, X_OK) != 0)
        skip_inside(std::string(udevd_path) + " is not installed (package udev)");
    if (access("/dev/loop-control", F_OK) != 0)
        skip_inside("no loop device support (/dev/loop-control)");

    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tova-run", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    const std::string host_dev = "/run/tova-host-dev";
    private_dev(host_dev);

    // 128 MiB, sparse: above the monitor's 64 MiB minimum.
    const std::string backing = "/run/tova-loop-backing";
    {
        int fd = open(backing.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 128 << 20), 0);
        close(fd);
    }

    pid_t udevd = fork();
    ASSERT_GE(udevd, 0);
    if (udevd == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(udevd_path, udevd_path, static_cast<char *>(nullptr));
        _exit(127);
    }
    auto stop_udevd = [&] {
        kill(udevd, SIGTERM);
        while (waitpid(udevd, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    if (!eventually([] { return access("/run/udev/control", F_OK) == 0; })) {
        stop_udevd();
        skip_inside("the udev daemon did not start");
    }

    libtova_handle_t *pools = libtova_init();
    ASSERT_NE(pools, nullptr);
    fake_agents::clear();
    fake_log::clear();
    tova_agent_init(pools);
    ASSERT_EQ(tovad_disk_event_init(), 0);

    std::string node;
    {
        LoopDevice loop;
        attach_loop(loop, backing, host_dev);
        node = "/dev/loop" + std::to_string(loop.number);
        // A loop device has no bus, serial or device-mapper uuid: nothing to name it by.
        std::string expected = "tovad_udev_monitor: " + node + " no devid source";
        EXPECT_TRUE(eventually([&] { return logged(expected); }))
            << "the loop device's event never reached the monitor";
    }

    tovad_disk_event_fini();
    tova_agent_fini();
    libtova_fini(pools);
    stop_udevd();

    for (auto &d : fake_agents::deliveries())
        EXPECT_NE(d.members["dev_name"], node) << "a device without a devid source was posted";
}

TEST(DiskEventRealDevice, LoopDeviceThroughUdevDaemon)
{
    if (getenv(child_env) != nullptr) {
        run_inside_namespaces();
        return;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: loop devices and a udev daemon of its own";

    int status = namespace_child::rerun_self(
        CLONE_NEWNET | CLONE_NEWNS, "DiskEventRealDevice.LoopDeviceThroughUdevDaemon", child_env);
    if (status == namespace_child::cannot_unshare)
        GTEST_SKIP() << "needs private network and mount namespaces";
    if (status == skip_status)
        GTEST_SKIP() << "the machine cannot run it; the reason is printed above";
    EXPECT_EQ(status, 0) << "the namespaced run failed; its output is above";
}

}  // namespace
