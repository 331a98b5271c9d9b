// kmsg_kernel_test.cpp: a real kernel I/O error, found in /dev/kmsg by the reader, parser and
// recogniser; a forged one written to /dev/kmsg from here is not taken.
//
// The failing disk is failing_disk.h's: a loop device over a FUSE file that fails past its middle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "failing_disk.h"
#include "tovad_kmsg.h"
#include "tovad_kmsg_device.h"

namespace
{

using namespace tovad;
using namespace std::chrono_literals;

constexpr off_t kSize = tova_test::FailingDisk::kSize;
constexpr off_t kFailFrom = tova_test::FailingDisk::kFailFrom;



struct Found {
    bool real = false;   // a block error of our loop device, taken
    bool forged = false; // our forged record, seen and not taken
};

// Reads what the kernel logged since `reader` last drained.
void scan(KmsgReader &reader, const std::string &loop, const std::string &forged, Found &found)
{
    KmsgRecord r;
    int error = 0;
    KmsgReader::Step step;
    while ((step = reader.next(r, error)) == KmsgReader::Step::record) {
        BlockError e;
        bool taken = kmsg_block_error(r, e);
        if (r.text == forged) {
            found.forged = true;
            EXPECT_FALSE(taken) << "a line written from userspace was taken as the kernel's";
            EXPECT_NE(r.facility, 0u);
            BlockError parsed;
            EXPECT_TRUE(kmsg_block_error_text(r.text, parsed)) << "the forgery is well formed";
        } else if (taken && e.device == loop) {
            found.real = true;
            EXPECT_EQ(e.kind, BlockErrorKind::io);
            EXPECT_EQ(e.op, "READ");
            EXPECT_GE(e.sector, static_cast<uint64_t>(kFailFrom / 512));
            EXPECT_LT(e.sector, static_cast<uint64_t>(kSize / 512));
        }
    }
    ASSERT_EQ(step, KmsgReader::Step::drained) << strerror(error);
}

TEST(KmsgKernel, LoopDeviceReadErrorIsFoundAndForgedLineIsNot)
{
    if (std::string why = tova_test::FailingDisk::missing(); !why.empty())
        GTEST_SKIP() << why;
    std::string why;
    tova::unique_fd log = kmsg_open(why);
    if (!log)
        GTEST_SKIP() << why;
    // Only what the kernel logs from now on: drain what it holds.
    KmsgReader reader(std::move(log), std::nullopt);
    Found found;
    scan(reader, "", "", found);

    tova_test::FailingDisk disk;
    if (std::string failed = disk.start(FAILING_FUSE_PATH); !failed.empty())
        GTEST_SKIP() << failed;
    const std::string name = disk.name();
    ASSERT_TRUE(disk.read_good());

    const std::string forged =
        "I/O error, dev " + name + ", sector 8 op 0x0:(READ) flags 0x0 phys_seg 1 prio class 0";
    {
        tova::unique_fd kmsg(open("/dev/kmsg", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(kmsg) << strerror(errno);
        std::string line = "<3>" + forged + "\n";
        ASSERT_EQ(write(kmsg.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The block layer's messages are rate-limited (ten in five seconds): read again, slowly,
    // until one of ours gets through.
    for (int attempt = 0; attempt < 12 && !(found.real && found.forged); attempt++) {
        if (attempt > 0)
            std::this_thread::sleep_for(1s);
        EXPECT_EQ(disk.read_bad(), EIO);
        scan(reader, name, forged, found);
    }
    EXPECT_TRUE(found.real) << "no I/O error of " << name << " in the kernel's log";
    EXPECT_TRUE(found.forged) << "the forged line never showed in the kernel's log";

    // A loop device has no bus, serial, wwn or device-mapper uuid: it is found without a devid.
    KmsgDeviceResolver resolver;
    KmsgDevice device;
    std::string error;
    ASSERT_EQ(resolver.resolve(name, device, error), KmsgResolve::found) << error;
    EXPECT_EQ(device.disk, name);
    EXPECT_FALSE(device.partition);
    EXPECT_EQ(device.devid, "");
    EXPECT_EQ(device.disk_devid, "");
}

}  // namespace
