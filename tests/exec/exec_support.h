// exec_support.h: temporary script folders, string lists and log readers for the executor tests.
#ifndef TOVA_TESTS_EXEC_SUPPORT_H
#define TOVA_TESTS_EXEC_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_log.h"
#include "tovad_strings_owner.h"

namespace exec_test
{

// A fresh directory under TMPDIR, removed with everything in it.
class TempDir
{
   public:
    // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700; a failure
    // throws, so a constructed TempDir names a directory that was made.
    TempDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tovad-exec-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        // The error code keeps remove_all from throwing in a destructor; anything left behind is
        // ignored.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Not copyable, so one owner removes the directory, once.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string file(std::string_view name) const { return (path_ / name).string(); }

   private:
    std::filesystem::path path_;
};

using strings_ptr = tova::unique_strings;

// Turns an empty result into std::bad_alloc, so a test does not hand the executor a null list by
// accident.
inline strings_ptr make_strings(const std::vector<std::string> &items)
{
    strings_ptr list = tova::make_strings(items);
    if (!list)
        throw std::bad_alloc();
    return list;
}

// A shell script with mode 0755.
inline void write_script(const std::string &path, std::string_view body)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
    out.close();
    // ASSERT_* in a void helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(out) << path;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A missing file inserts nothing and gives an empty string, which callers such as ran() rely
    // on.
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline, so "a\nb\n" gives {"a", "b"} with no empty last element.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The script names of the "Invoking" messages, in log order.
inline std::vector<std::string> invoked()
{
    constexpr std::string_view head = "Invoking \"";
    std::vector<std::string> names;
    for (const auto &text : fake_log::texts()) {
        if (!text.starts_with(head))
            continue;
        // The name ends at the last "\" eid=", so the line Invoking "all-x" eid=42 pid=7 yields
        // all-x.
        auto end = text.rfind("\" eid=");
        if (end != std::string::npos)
            names.push_back(text.substr(head.size(), end - head.size()));
    }
    return names;
}

// The pid of the most recent "Invoking" message for `name`, or -1.
inline int invoked_pid(std::string_view name)
{
    // Later matches overwrite earlier ones, so a script invoked twice gives its second pid; the
    // number is read after the last " pid=".
    int pid = -1;
    std::string head = "Invoking \"" + std::string(name) + "\" eid=";
    for (const auto &text : fake_log::texts()) {
        if (!text.starts_with(head))
            continue;
        auto at = text.rfind(" pid=");
        if (at != std::string::npos)
            pid = std::stoi(text.substr(at + 5));
    }
    return pid;
}

}  // namespace exec_test

#endif
