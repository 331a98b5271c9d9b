// log_threads_test.cpp: lines logged from several threads at once reach stderr whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

#include "tovad_log.h"

namespace {

// Four threads log 2000 lines each; every line must come back whole, in per-thread order, and
// exactly once.
constexpr int kThreads = 4;
constexpr int kLines = 2000;

// Lengths straddle the truncation point so that long lines are cut, never split.
std::string body(int thread, int line)
{
    size_t length = static_cast<size_t>((line * 131 + thread * 17) % 1100);
    return std::string(length, static_cast<char>('a' + thread));
}

TEST(LogThreads, ConcurrentLinesNeverInterleave)
{
    fflush(stderr);
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    // The original standard error is saved so it can be restored after the capture.
    int saved = dup(STDERR_FILENO);
    dup2(fileno(file), STDERR_FILENO);

    tovad_log_init("tovad");
    tovad_log_stderr_open(LOG_INFO);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                tovad_log_msg(LOG_INFO, "%d %d %s", t, i, body(t, i).c_str());
        });
    for (auto &thread : threads)
        thread.join();
    tovad_log_fini();

    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char chunk[65536];
    size_t n;
    // The log's writes advanced the shared file offset, so the file is rewound before reading.
    rewind(file);
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    fclose(file);

    std::vector<int> next(kThreads, 0);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        // A fragment of another thread's line spliced in would break this parse, the thread range
        // check or the exact comparison below.
        ASSERT_EQ(sscanf(line.c_str(), "%d %d ", &t, &i), 2) << "mangled line: " << line.substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
        EXPECT_EQ(i, next[t]) << "thread " << t << " lines out of order or lost";
        next[t] = i + 1;
        std::string expected = std::to_string(t) + " " + std::to_string(i) + " " + body(t, i);
        // This rebuilds the module's truncation: a line over 1023 characters keeps its first 1022
        // and gains '+'.
        if (expected.size() > 1023)
            expected = expected.substr(0, 1022) + "+";
        ASSERT_EQ(line, expected) << "thread " << t << " line " << i;
        count++;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
