// kmsg_test.cpp: the kernel log's record parser and block-error recogniser over lines of real
// kernels, the aggregator's bounds on injected time, and the reader over a stand-in descriptor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tovad_kmsg.h"

namespace
{

using namespace tovad;

// A record as the kernel writes it for its own (facility 0) error-level line.
std::string kernel_record(std::string_view text, uint64_t seq = 1)
{
    // Builds a kernel-style record: priority 3 (facility 0, level 3), then sequence, the time
    // field 5000000, flag '-' and the text. For example, kernel_record("x", 7) gives
    // "3,7,5000000,-;x\n".
    return "3," + std::to_string(seq) + ",5000000,-;" + std::string(text) + "\n";
}

// Covers well-formed records, the defect each broken header or ending is classed as, reading
// several records from a saved log, and unescaping.
TEST(KmsgParse, RecordsAndTheirDefects)
{
    struct Case {
        std::string in;
        uint32_t facility;
        uint8_t level;
        uint64_t seq, time;
        char flag;
        std::string text, subsystem;
    };
    // The first header field is split into facility and level: 11 gives facility 1 and level 3, 12
    // gives facility 1 and level 4, and 6 gives facility 0 and level 6. A caller field after the
    // flag is skipped. Text runs to the first newline, so semicolons inside it are kept.
    // UINT64_MAX is a sequence number that must parse.
    const std::vector<Case> records = {
        // Read on 6.18, with its dictionary.
        {"6,193,300292,-;acpi PNP0A08:00: _OSC: OS supports [ExtendedConfig]\n SUBSYSTEM=acpi\n "
         "DEVICE=+acpi:PNP0A08:00\n",
         0, 6, 193, 300292, '-', "acpi PNP0A08:00: _OSC: OS supports [ExtendedConfig]", "acpi"},
        {"11,370,3820531633,-;I/O error, dev loop0, sector 8\n", 1, 3, 370, 3820531633, '-',
         "I/O error, dev loop0, sector 8", ""},
        // CONFIG_PRINTK_CALLER's field, an open line, an empty message, a continuation.
        {"4,5,6,-,caller=T123;text; with ;\n", 0, 4, 5, 6, '-', "text; with ;", ""},
        {"12,7,8,c;x\n", 1, 4, 7, 8, 'c', "x", ""},
        {"6,1,2,-;\n", 0, 6, 1, 2, '-', "", ""},
        {"0,18446744073709551615,0,+;y\n", 0, 0, UINT64_MAX, 0, '+', "y", ""},
    };
    for (const auto &c : records) {
        SCOPED_TRACE(c.in);
        KmsgRecord r;
        ASSERT_EQ(kmsg_parse_record(c.in, r), KmsgParse::ok);
        EXPECT_EQ(r.facility, c.facility);
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.seq, c.seq);
        // time_us() is the numeric value of the time field, checked up to 3820531633.
        EXPECT_EQ(r.time_us(), c.time);
        EXPECT_EQ(r.flag, c.flag);
        EXPECT_EQ(r.text, c.text);
        // Dictionary lines follow the text, each starting with a space. value_or("") lets records
        // without a SUBSYSTEM compare equal to an empty expectation.
        EXPECT_EQ(kmsg_dict_value(r.dict, "SUBSYSTEM").value_or(""), c.subsystem);
    }
    // A record without its final newline is truncated, even when the missing newline is in the
    // dictionary. Header defects include a missing flag, an unknown flag, a signed number, a
    // sequence number one past UINT64_MAX, an empty field, a space, and a newline before ';'.
    // Anything after the record, even a second whole record, is trailing.
    const std::vector<std::pair<std::string, KmsgParse>> defects = {
        {"", KmsgParse::empty},
        {"6,1,2", KmsgParse::truncated},
        {"6,1,2,-", KmsgParse::truncated},
        {"6,1,2,-,caller=T1", KmsgParse::truncated},
        {"6,1,2,-;abc", KmsgParse::truncated},
        {"6,1,2,-;a\n SUBSYSTEM=block", KmsgParse::truncated},
        {"6,1,2\n", KmsgParse::bad_header},
        {"6,1,2,x;abc\n", KmsgParse::bad_header},
        {"-6,1,2,-;a\n", KmsgParse::bad_header},
        {"+6,1,2,-;a\n", KmsgParse::bad_header},
        {"6,18446744073709551616,2,-;a\n", KmsgParse::bad_header},
        {"6,,2,-;a\n", KmsgParse::bad_header},
        {"6 ,1,2,-;a\n", KmsgParse::bad_header},
        {"6,1,2,-,caller=T1\n;a\n", KmsgParse::bad_header},
        {"6,1,2,-;a\nextra", KmsgParse::trailing},
        {"6,1,2,-;a\n6,2,3,-;b\n", KmsgParse::trailing},
    };
    for (const auto &[in, result] : defects) {
        KmsgRecord r;
        KmsgParse got = kmsg_parse_record(in, r);
        // kmsg_parse_name turns the result into a readable word for the failure message.
        EXPECT_EQ(got, result) << in << ": " << kmsg_parse_name(got);
    }

    // A saved log: record after record, each with its own dictionary.
    std::string_view log = "6,1,2,-;a\n SUBSYSTEM=block\n DEVICE=b7:0\n6,2,3,-;b\n";
    KmsgRecord r;
    // kmsg_next_record consumes one record and its dictionary from the front of the view, so each
    // call moves on to the next record.
    ASSERT_EQ(kmsg_next_record(log, r), KmsgParse::ok);
    EXPECT_EQ(kmsg_dict_value(r.dict, "DEVICE").value_or(""), "b7:0");
    // Keys match whole: "DEV" does not find "DEVICE".
    EXPECT_FALSE(kmsg_dict_value(r.dict, "DEV").has_value());
    ASSERT_EQ(kmsg_next_record(log, r), KmsgParse::ok);
    EXPECT_EQ(r.text, "b");
    // The second record has no dictionary, so nothing from the first record's dictionary may carry
    // over into r.
    EXPECT_TRUE(r.dict.empty());
    EXPECT_EQ(kmsg_next_record(log, r), KmsgParse::empty);

    std::string plain;
    // A \x escape turns into its byte only with two hex digits. The short, non-hex and dangling
    // forms are copied through unchanged, as the expected string shows.
    kmsg_unescape("a\\x5cb\\x0ac\\x4\\xzz\\x", plain);
    EXPECT_EQ(plain, "a\\b\nc\\x4\\xzz\\x");
}

// Each line is wrapped as a facility 0, level 3 record with flag '-', so only the text decides
// whether it is recognised.
TEST(KmsgRecognise, BlockErrorLinesOfRealKernels)
{
    struct Case {
        const char *text;
        BlockErrorKind kind;
        const char *device;
        uint64_t sector;
        const char *op;
    };
    using K = BlockErrorKind;
    // The accepted prefixes are "blk_update_request: ", "print_req_error: " and "end_request: ".
    // op is the name in brackets after the op code, and it is empty when the line has none. Buffer
    // lines give a logical block, not a sector, and their op comes from "page read" or "page
    // write".
    const std::vector<Case> cases = {
        // 5.16 and later (the first read here on 6.18).
        {"I/O error, dev loop0, sector 8240 op 0x0:(READ) flags 0x800 phys_seg 1 prio class 2",
         K::io, "loop0", 8240, "READ"},
        {"I/O error, dev sda, sector 123 op 0x0:(READ) flags 0x80700 phys_seg 1 prio class 0", K::io,
         "sda", 123, "READ"},
        {"critical medium error, dev sdb, sector 3907027968 op 0x0:(READ) flags 0x80700 phys_seg 1 "
         "prio class 2",
         K::medium, "sdb", 3907027968, "READ"},
        {"critical target error, dev sdc, sector 10 op 0x1:(WRITE) flags 0x8800 phys_seg 1 prio "
         "class 2",
         K::target, "sdc", 10, "WRITE"},
        {"I/O error, dev nvme0n1, sector 1953525160 op 0x9:(WRITE_ZEROES) flags 0x0 phys_seg 0 "
         "prio class 2",
         K::io, "nvme0n1", 1953525160, "WRITE_ZEROES"},
        {"I/O error, dev mmcblk0, sector 4096 op 0x0:(READ) flags 0x80700 phys_seg 8 prio class 2",
         K::io, "mmcblk0", 4096, "READ"},
        {"timeout error, dev sdb, sector 0 op 0x0:(READ) flags 0x0 phys_seg 1 prio class 0",
         K::timeout, "sdb", 0, "READ"},
        {"recoverable transport error, dev sdd, sector 4096 op 0x1:(WRITE) flags 0x0 phys_seg 1 "
         "prio class 0",
         K::transport, "sdd", 4096, "WRITE"},
        {"protection error, dev sde, sector 2048 op 0x0:(READ) flags 0x0 phys_seg 1 prio class 2",
         K::protection, "sde", 2048, "READ"},
        // 5.3 to 5.15.
        {"blk_update_request: I/O error, dev sdb, sector 2048 op 0x0:(READ) flags 0x0 phys_seg 1 "
         "prio class 0",
         K::io, "sdb", 2048, "READ"},
        {"blk_update_request: critical medium error, dev sdb, sector 100 op 0x0:(READ) flags "
         "0x80700 phys_seg 4 prio class 0",
         K::medium, "sdb", 100, "READ"},
        // 4.13 to 5.2; 3.18 to 4.12; before 3.18.
        {"print_req_error: I/O error, dev sda, sector 2048", K::io, "sda", 2048, ""},
        {"print_req_error: critical medium error, dev sdb, sector 100", K::medium, "sdb", 100, ""},
        {"blk_update_request: I/O error, dev sda, sector 2048", K::io, "sda", 2048, ""},
        {"blk_update_request: critical target error, dev sdc, sector 10", K::target, "sdc", 10, ""},
        {"end_request: I/O error, dev sda, sector 2048", K::io, "sda", 2048, ""},
        // fs/buffer.c, 4.0 and later, then the older wording.
        {"Buffer I/O error on dev sdd1, logical block 5, async page read", K::buffer, "sdd1", 5,
         "READ"},
        {"Buffer I/O error on dev dm-0, logical block 1234, lost async page write", K::buffer,
         "dm-0", 1234, "WRITE"},
        {"Buffer I/O error on dev nvme0n1p2, logical block 99, lost sync page write", K::buffer,
         "nvme0n1p2", 99, "WRITE"},
        {"Buffer I/O error on device sdd1, logical block 5", K::buffer, "sdd1", 5, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        KmsgRecord r;
        std::string record = kernel_record(c.text);
        ASSERT_EQ(kmsg_parse_record(record, r), KmsgParse::ok);
        BlockError e;
        ASSERT_TRUE(kmsg_block_error(r, e));
        // block_error_kind_name makes a wrong kind readable in the failure output.
        EXPECT_EQ(e.kind, c.kind) << block_error_kind_name(e.kind);
        EXPECT_EQ(e.device, c.device);
        EXPECT_EQ(e.sector, c.sector);
        // logical_block must be set for buffer lines and only for them, since only their number is
        // not a sector.
        EXPECT_EQ(e.logical_block, c.kind == K::buffer);
        EXPECT_EQ(e.op, c.op);
    }
}

// Each record parses; the recogniser must still refuse it.
TEST(KmsgRecognise, WhatMustNotCount)
{
    // Priorities 11, 8 and 14 carry facility 1, and flags 'c' and '+' mark continuation pieces.
    // The remaining records are other subsystems' lines, statuses that name no disk or say nothing
    // of its health, and texts that break the exact wording, spacing, number form or device-name
    // rules: empty, "..", a slash, an escape, or 32 characters.
    const std::vector<std::string> records = {
        // Written from userspace: the kernel gives them facility 1 (both read on 6.18).
        "11,370,3820531633,-;I/O error, dev loop0, sector 8 op 0x0:(READ) flags 0x0 phys_seg 1 "
        "prio class 0\n",
        "8,371,3820532693,-;I/O error, dev loop0, sector 9\n",
        "14,1,1,-;blk_update_request: I/O error, dev sda, sector 1\n",
        // Cut by the continuation rules: a line left open, the tail of another.
        "3,10,5,c;I/O error, dev sda, sector 2048\n",
        "3,11,5,+;I/O error, dev sda, sector 2048\n",
        // Other subsystems on the same failure.
        kernel_record("sd 2:0:0:0: [sdb] tag#0 FAILED Result: hostbyte=DID_OK "
                      "driverbyte=DRIVER_OK cmd_age=0s") +
            " SUBSYSTEM=scsi\n DEVICE=+scsi:2:0:0:0\n",
        kernel_record("sd 2:0:0:0: [sdb] tag#0 Sense Key : Medium Error [current] "),
        kernel_record("EXT4-fs error (device sdb1): ext4_find_entry:1455: inode #2: comm ls: "
                      "reading directory lblock 0"),
        kernel_record("XFS (sdb1): metadata I/O error in \"xfs_buf_ioend+0x1c/0x40 [xfs]\" at "
                      "daddr 0x2 len 1 error 5"),
        kernel_record("nvme0n1: Read(0x2) @ LBA 2048, 8 blocks, Unrecovered Read Error (sct 0x2 / "
                      "sc 0x81) DNR"),
        kernel_record("md/raid1:md0: Disk failure on sdb1, disabling device."),
        // The block layer's statuses that say nothing of the disk's health, or name no disk.
        kernel_record("critical space allocation error, dev dm-3, sector 0 op 0x1:(WRITE) flags "
                      "0x0 phys_seg 1 prio class 0"),
        kernel_record("operation not supported error, dev sda, sector 0 op 0x9:(WRITE_ZEROES) "
                      "flags 0x800 phys_seg 0 prio class 2"),
        kernel_record("I/O error, dev ?, sector 0 op 0x0:(READ) flags 0x0 phys_seg 1 prio class 0"),
        // Truncated, garbled, hostile.
        kernel_record("I/O error, dev sda, sec"),
        kernel_record("I/O error, dev sda, sector "),
        kernel_record("I/O error, dev sda, sector 12x"),
        kernel_record("I/O error, dev sda, sector -12"),
        kernel_record("I/O error, dev sda, sector 99999999999999999999999"),
        kernel_record(" I/O error, dev sda, sector 1"),
        kernel_record("foo: I/O error, dev sda, sector 1"),
        kernel_record("I/O error,dev sda, sector 1"),
        kernel_record("I/O error, dev , sector 1"),
        kernel_record("I/O error, dev ../../etc, sector 1"),
        kernel_record("I/O error, dev .., sector 1"),
        kernel_record("I/O error, dev sd/a, sector 1"),
        kernel_record("I/O error, dev sd\\x0a, sector 1"),
        kernel_record("I/O error, dev " + std::string(32, 'a') + ", sector 1"),
        kernel_record("a\\x0aI/O error, dev sda, sector 1"),
        kernel_record("Buffer I/O error on dev sdd1, logical block"),
        kernel_record("Buffer I/O error on devsdd1, logical block 5"),
        kernel_record("Buffer I/O error on dev sdd1, logical block 5 async page read"),
    };
    for (const auto &record : records) {
        SCOPED_TRACE(record);
        KmsgRecord r;
        // Requiring a clean parse first makes sure each refusal comes from the recogniser, not
        // from the parser.
        ASSERT_EQ(kmsg_parse_record(record, r), KmsgParse::ok);
        BlockError e;
        EXPECT_FALSE(kmsg_block_error(r, e));
    }
    // The forged lines are well formed: only their facility or flag turns them away.
    KmsgRecord r;
    BlockError e;
    ASSERT_EQ(kmsg_parse_record(records[0], r), KmsgParse::ok);
    // kmsg_block_error_text judges the text alone and accepts these. The facility of records[0]
    // and the flag of records[3] are therefore what kmsg_block_error refuses.
    EXPECT_TRUE(kmsg_block_error_text(r.text, e));
    ASSERT_EQ(kmsg_parse_record(records[3], r), KmsgParse::ok);
    EXPECT_TRUE(kmsg_block_error_text(r.text, e));
}

// An error of `device` with sequence number `seq` into the aggregator at `now`.
void add(KmsgAggregator &agg, int64_t now, std::string_view device, uint64_t seq,
         uint64_t sector = 0)
{
    KmsgRecord r;
    r.seq = seq;
    // The time field is seq*10, so a report's last_time_us can be traced back to its sequence
    // number: seq 1998 gives 19980.
    const std::string time = std::to_string(seq * 10);
    r.time = time;
    BlockError e;
    e.device = device;
    e.sector = sector;
    e.op = "READ";
    agg.add(now, r, e);
}

std::vector<std::pair<std::string, KmsgReport>> flush(KmsgAggregator &agg, int64_t now)
{
    std::vector<std::pair<std::string, KmsgReport>> out;
    // The device name is copied into a std::string so that tests can compare and order reports by
    // name.
    agg.flush(now, [&](const KmsgReport &r) { out.emplace_back(std::string(r.device), r); });
    return out;
}

// The window is 1000 units of now. A device's first error after a quiet window is reported at
// once. Later errors in the window are held and reported together when it ends.
TEST(KmsgAggregator, OneReportPerDeviceAndSecondCountingEveryError)
{
    KmsgAggregator agg;
    EXPECT_FALSE(agg.next_due().has_value());
    // A quiet device's first error is reported at once.
    add(agg, 0, "sda", 1, 77);
    auto reports = flush(agg, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "sda");
    EXPECT_EQ(reports[0].second.count, 1u);
    EXPECT_EQ(reports[0].second.sector, 77u);
    EXPECT_EQ(reports[0].second.op, "READ");

    // A flood within the second is held back, then reported as one with its count.
    uint64_t seq = 2;
    // sda was reported at 0, so its errors from 1 to 999 are held until 1000. sdb's first error at
    // 1 is reported at once, and its later ones are held until 1001. next_due stays 1000, the
    // earlier of the two deadlines.
    for (int64_t t = 1; t < 1000; t++) {
        add(agg, t, "sda", seq++, 1000 + static_cast<uint64_t>(t));
        add(agg, t, "sdb", seq++);
        auto now = flush(agg, t);
        ASSERT_EQ(now.size(), t == 1 ? 1u : 0u) << "at " << t;  // sdb's first, at once
        EXPECT_EQ(agg.next_due(), std::optional<int64_t>(1000));
    }
    reports = flush(agg, 1000);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "sda");
    // The count of 999 covers t = 1 to 999. first_seq 2 and sector 1001 come from the first held
    // error, so the report keeps the first sector, not the last. The last sda seq is 2 + 2*998 =
    // 1998, which is seq - 2, and its time is 19980.
    EXPECT_EQ(reports[0].second.count, 999u);
    EXPECT_EQ(reports[0].second.first_seq, 2u);
    EXPECT_EQ(reports[0].second.sector, 1001u);
    EXPECT_EQ(reports[0].second.last_seq, seq - 2);
    EXPECT_EQ(reports[0].second.last_time_us, (seq - 2) * 10);
    reports = flush(agg, 1001);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "sdb");
    // sdb's errors at t = 2 to 999 make 998, because its first was already reported at 1.
    EXPECT_EQ(reports[0].second.count, 998u);
    EXPECT_FALSE(agg.next_due().has_value());

    // At shutdown what is held back goes out at once, so that none is lost with the process.
    add(agg, 1100, "sda", seq++);
    add(agg, 1100, "sdc", seq++);
    size_t shutdown = 0;
    // flush_all reports held errors without waiting for their deadlines; one sda and one sdc error
    // here make 2.
    agg.flush_all(1100, [&](const KmsgReport &r) { shutdown += r.count; });
    EXPECT_EQ(shutdown, 2u);
    EXPECT_FALSE(agg.next_due().has_value());
}

TEST(KmsgAggregator, TableStaysBoundedAndOthersAreCounted)
{
    // With room for four devices, the errors of sd4 and sd5 go into a bucket whose device name is
    // empty. The bucket is reported last, and its first_seq 5 is sd4's.
    KmsgAggregator agg(4);
    uint64_t seq = 1;
    for (int i = 0; i < 6; i++)
        add(agg, 0, "sd" + std::to_string(i), seq++);
    EXPECT_EQ(agg.tracked(), 4u);
    auto reports = flush(agg, 0);
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[4].first, "");  // the others' bucket
    EXPECT_EQ(reports[4].second.count, 2u);
    EXPECT_EQ(reports[4].second.first_seq, 5u);

    // Within the second no slot is free: a new device waits in the bucket, by the same rule.
    add(agg, 500, "sd9", seq++);
    // All four slots were reported at 0, so none is free at 500. sd9's error goes into the bucket,
    // which was also reported at 0, so it is held until 1000.
    EXPECT_TRUE(flush(agg, 500).empty());
    reports = flush(agg, 1000);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "");

    // A second later the quiet slots are free again.
    add(agg, 2500, "sd9", seq++);
    reports = flush(agg, 2500);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "sd9");

    // Thousands of names never grow the table.
    for (int i = 0; i < 10000; i++)
        add(agg, 3000, "x" + std::to_string(i), seq++);
    EXPECT_EQ(agg.tracked(), 4u);
    uint64_t total = 0;
    for (auto &[device, report] : flush(agg, 3000))
        total += report.count;
    // Every error is counted in some report, so overflowing the table loses none.
    EXPECT_EQ(total, 10000u);
}

// A stand-in for /dev/kmsg that keeps one record per read, as the kernel's device does.
struct Packets {
    // ends[0] is handed to the reader's unique_fd. The destructor closes only ends[1], the writing
    // end.
    int ends[2] = {-1, -1};
    Packets()
    {
        // SOCK_SEQPACKET keeps each write as one message read whole, like a /dev/kmsg record.
        // Non-blocking makes an empty socket end a drain instead of waiting.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    }
    ~Packets()
    {
        if (ends[1] >= 0)
            close(ends[1]);
    }
    void send(const std::string &record) const
    {
        // A failed ASSERT here only returns from send; the test goes on and later checks catch the
        // missing record.
        ASSERT_EQ(write(ends[1], record.data(), record.size()),
                  static_cast<ssize_t>(record.size()));
    }
};

std::vector<uint64_t> drain(KmsgReader &reader)
{
    std::vector<uint64_t> taken;
    KmsgRecord r;
    int error = 0;
    KmsgReader::Step step;
    // Takes records until next stops returning one; any stop other than drained fails with its
    // errno.
    while ((step = reader.next(r, error)) == KmsgReader::Step::record)
        taken.push_back(r.seq);
    EXPECT_EQ(step, KmsgReader::Step::drained) << strerror(error);
    return taken;
}

TEST(KmsgReader, ResumesAfterTheLastTakenAndCountsWhatWasLost)
{
    Packets kmsg;
    // The resume point 5 means records up to seq 5 were taken before, so 4 and 5 are skipped.
    KmsgReader reader(tova::unique_fd(kmsg.ends[0]), 5);
    for (uint64_t seq : {4, 5})
        kmsg.send(kernel_record("before the restart", seq));
    kmsg.send("garbage");
    for (uint64_t seq : {6, 9, 9, 7, 10})
        kmsg.send(kernel_record("after", seq));
    // "garbage" counts as malformed. 9 follows 6, so 7 and 8 count as lost. The second 9 and the
    // late 7 are at or below the last taken seq, which makes four skipped with 4 and 5.
    EXPECT_EQ(drain(reader), (std::vector<uint64_t>{6, 9, 10}));
    const auto &stats = reader.stats();
    EXPECT_EQ(stats.records, 3u);
    EXPECT_EQ(stats.skipped, 4u);
    EXPECT_EQ(stats.malformed, 1u);
    EXPECT_EQ(stats.lost, 2u);  // 7 and 8 were gone when 9 came
    EXPECT_FALSE(stats.resume_reset);
    EXPECT_EQ(reader.last_seq(), std::optional<uint64_t>(10));

    // A resume point beyond every record is another boot's: from here on, all are taken.
    Packets other;
    // No record comes near 1000. Records 1 and 2 are not taken, but resume_reset is set, and
    // record 3, sent later, is taken.
    KmsgReader stale(tova::unique_fd(other.ends[0]), 1000);
    for (uint64_t seq : {1, 2})
        other.send(kernel_record("new boot", seq));
    EXPECT_TRUE(drain(stale).empty());
    EXPECT_TRUE(stale.stats().resume_reset);
    other.send(kernel_record("new boot", 3));
    EXPECT_EQ(drain(stale), std::vector<uint64_t>{3});
}

TEST(KmsgReader, OpensOnlyTheKernelLogAndSaysWhyNot)
{
    std::string why;
    // A missing path is reported as "not available here". Files that exist but are not the kernel
    // log get "is not the kernel's log".
    EXPECT_FALSE(kmsg_open(why, "/nonexistent/kmsg"));
    EXPECT_NE(why.find("not available here"), std::string::npos) << why;
    // Where a container puts something else in its place.
    for (const char *impostor : {"/dev/null", "/proc/self/status"}) {
        EXPECT_FALSE(kmsg_open(why, impostor));
        EXPECT_NE(why.find("is not the kernel's log"), std::string::npos) << why;
    }

    // mkdtemp replaces the XXXXXX, so each run writes its boot_id file in a fresh directory.
    char dir[] = "/tmp/kmsg_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/boot_id";
    auto write_file = [&](const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    };
    std::string id, error;
    write_file("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n");
    // The id is read with its trailing newline removed.
    EXPECT_TRUE(kmsg_boot_id(id, error, path.c_str())) << error;
    EXPECT_EQ(id, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // Refused: empty, one character short, a path, text after the newline, and a wrong separator.
    for (const char *bad : {"", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "../../etc/passwd\n",
                            "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\nX", "0f1e2d3cx4b5a-6978-8796-a5b4c3d2e1f0"}) {
        write_file(bad);
        EXPECT_FALSE(kmsg_boot_id(id, error, path.c_str())) << bad;
    }
    unlink(path.c_str());
    rmdir(dir);
}

TEST(KmsgReader, RealLogResumePointFromAnotherBootReadsThisBootsLog)
{
    std::string why;
    tova::unique_fd fd = kmsg_open(why);
    if (!fd)
        GTEST_SKIP() << why;
    // UINT64_MAX - 1 is above any sequence number of this boot. The reader must reset and read the
    // log again from its start, in strictly rising order.
    KmsgReader reader(std::move(fd), UINT64_MAX - 1);
    auto taken = drain(reader);
    EXPECT_TRUE(reader.stats().resume_reset);
    ASSERT_FALSE(taken.empty()) << "nothing read again from the start of the kernel's log";
    for (size_t i = 1; i < taken.size(); i++)
        EXPECT_LT(taken[i - 1], taken[i]);
}

}  // namespace
