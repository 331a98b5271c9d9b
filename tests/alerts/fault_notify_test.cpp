// fault_notify_test.cpp: the package's notification script, run as tovad runs it (an
// environment of TOVA_ values and PATH), against stand-ins for logger, sendmail and curl that
// record what they were given.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using Env = std::map<std::string, std::string>;
using Call = std::vector<std::string>;  // one invocation's arguments

std::string slurp(const fs::path &path)
{
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

bool on_path(const std::string &tool)
{
    for (const char *dir : {"/usr/bin", "/bin"})
        if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0)
            return true;
    return false;
}

// What a fault opening gives the scripts.
Env opened()
{
    return {{"TOVA_SOURCE", "fault"},         {"TOVA_CLASS", "fault.fs.tova.opened"},
            {"TOVA_SUBCLASS", "fault"},       {"TOVA_EID", "3"},
            {"TOVA_POOL", "tank"},            {"TOVA_POOL_GUID", "4567"},
            {"TOVA_VDEV_GUID", "11"},         {"TOVA_POOL_STATE", "DEGRADED"},
            {"TOVA_PREVIOUS_POOL_STATE", "ONLINE"}, {"TOVA_FAULT_STATE", "open"},
            {"TOVA_FAULT_REASON", "removed"}, {"TOVA_FAULT_COUNT", "1"},
            {"TOVA_HELD", "0"},               {"TOVA_DEVID", "ata-A"},
            {"TOVA_DEV_NAME", "/dev/sda"}};
}

class FaultNotify : public ::testing::Test {
protected:
    fs::path root, bin, conf;

    void SetUp() override
    {
        char templ[] = "/tmp/fault-notify-XXXXXX";
        root = ::mkdtemp(templ);
        bin = root / "bin";
        conf = root / "service.env";
        fs::create_directories(bin);
        // Each stand-in appends its arguments, each ended by NUL, and a record separator per
        // call; sendmail and curl append their standard input too.  curl fails as a server
        // error would.
        stub("logger", "");
        stub("sendmail", "cat >> \"$0.in\"; printf '\\036' >> \"$0.in\"\n");
        stub("curl", "cat >> \"$0.in\"; printf '\\036' >> \"$0.in\"\n"
                     "echo 'curl: (22) The requested URL returned error: 500' >&2\nexit 22\n");
    }

    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(root);
    }

    void stub(const std::string &name, const std::string &rest)
    {
        fs::path path = bin / name;
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> "
                               "\"$0.args\"\nprintf '\\036' >> \"$0.args\"\n"
                            << rest;
        ::chmod(path.c_str(), 0755);
    }

    void settings(const std::string &text) { std::ofstream(conf) << text; }

    // Runs the script with `env`, PATH and the settings file; returns its exit status.
    int notify(const Env &env)
    {
        std::vector<std::string> entries = {"PATH=" + bin.string() + ":/usr/bin:/bin",
                                            "FAULT_NOTIFY_CONF=" + conf.string()};
        for (const auto &[name, value] : env)
            entries.push_back(name + "=" + value);
        std::vector<char *> envp;
        for (auto &e : entries)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(root.c_str()) != 0)
                _exit(126);
            char sh[] = "/bin/sh", script[] = FAULT_NOTIFY;
            char *argv[] = {sh, script, nullptr};
            ::execve(sh, argv, envp.data());
            _exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    // A stand-in's calls, or what it read, one entry per call.
    std::vector<std::string> records(const std::string &file)
    {
        std::vector<std::string> out;
        std::string text = slurp(bin / file);
        for (size_t start = 0, end; (end = text.find('\036', start)) != std::string::npos;
             start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }

    std::vector<Call> calls(const std::string &tool)
    {
        std::vector<Call> out;
        for (const auto &record : records(tool + ".args")) {
            Call call;
            for (size_t start = 0, end; (end = record.find('\0', start)) != std::string::npos;
                 start = end + 1)
                call.push_back(record.substr(start, end - start));
            out.push_back(std::move(call));
        }
        return out;
    }

    // The messages logged at a priority ("daemon.warning").
    std::vector<std::string> logged(const std::string &priority)
    {
        std::vector<std::string> out;
        for (const Call &call : calls("logger"))
            if (call.size() == 6 && call[2] == "-p" && call[3] == priority && call[4] == "--")
                out.push_back(call[5]);
        return out;
    }
};

std::string decode_base64(const std::string &text)
{
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, value = 0;
    for (char c : text) {
        size_t at = kAlphabet.find(c);
        if (at == std::string::npos)
            break;
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return out;
}

// A devid with a line break cannot add a header, quotes and $(...) and backticks run nothing,
// the JSON carries every value exactly, and a webhook that fails is tried once and logged.
TEST_F(FaultNotify, HostileValuesReachNoShellNoHeaderAndOnlyEscapedJson)
{
    if (!on_path("jq"))
        GTEST_SKIP() << "jq is missing (Debian package jq)";
    settings("# mail and a webhook\nTOVA_MAILTO=\"admin@example.com\"\n"
             "TOVA_WEBHOOK_URL=http://127.0.0.1:9/hook\n");
    Env env = opened();
    const std::string devid = "ata-X\nBcc: victim@example.com\r\nX-Injected: 1";
    const std::string pool = "tank\"'; $(touch pwned-dollar) `touch pwned-tick` \\ \x1b[2J";
    env["TOVA_DEVID"] = devid;
    env["TOVA_POOL"] = pool;
    env["TOVA_FAULT_REASON"] = "removed\n\nbody forged";
    ASSERT_EQ(notify(env), 0);

    EXPECT_FALSE(fs::exists(root / "pwned-dollar"));
    EXPECT_FALSE(fs::exists(root / "pwned-tick"));

    auto warnings = logged("daemon.warning");
    ASSERT_EQ(warnings.size(), 1u);
    for (char c : warnings[0])
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << warnings[0];
    EXPECT_NE(warnings[0].find("pool tank"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("DEGRADED"), std::string::npos) << warnings[0];

    // One mail, whose header holds only the script's own fields.
    auto mails = calls("sendmail");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0], (Call{"-t", "-oi"}));
    auto messages = records("sendmail.in");
    ASSERT_EQ(messages.size(), 1u);
    std::string header = messages[0].substr(0, messages[0].find("\n\n"));
    std::string subject;
    std::istringstream lines(header);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        std::string name = line.substr(0, line.find(':'));
        if (line.starts_with(" =?UTF-8?B?")) {
            subject += decode_base64(line.substr(11));
            continue;
        }
        ASSERT_TRUE(name == "To" || name == "Subject" || name == "Auto-Submitted" ||
                    name == "MIME-Version" || name == "Content-Type")
            << "header line: " << line;
        if (name == "To") {
            EXPECT_EQ(line, "To: admin@example.com");
        }
        if (name == "Subject") {
            ASSERT_TRUE(line.starts_with("Subject: =?UTF-8?B?")) << line;
            subject += decode_base64(line.substr(19));
        }
    }
    EXPECT_NE(subject.find("ata-X?Bcc: victim@example.com??X-Injected: 1"), std::string::npos)
        << subject;
    EXPECT_EQ(messages[0].find('\r'), std::string::npos);
    EXPECT_EQ(messages[0].find("\nbody forged"), std::string::npos);

    // One post, of at most 5 s, of JSON that holds each value as it was.
    auto posts = calls("curl");
    ASSERT_EQ(posts.size(), 1u);
    const Call &post = posts[0];
    auto max_time = std::find(post.begin(), post.end(), "--max-time");
    ASSERT_NE(max_time, post.end());
    ASSERT_NE(max_time + 1, post.end());
    EXPECT_EQ(*(max_time + 1), "5");
    EXPECT_EQ(post.back(), "http://127.0.0.1:9/hook");
    auto bodies = records("curl.in");
    ASSERT_EQ(bodies.size(), 1u);
    auto body = nlohmann::json::parse(bodies[0], nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << bodies[0];
    EXPECT_EQ(body["device"]["devid"], devid);
    EXPECT_EQ(body["pool"]["name"], pool);
    EXPECT_EQ(body["pool"]["state"], "DEGRADED");
    EXPECT_EQ(body["fault"]["state"], "open");
    auto errors = logged("daemon.err");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("webhook http://127.0.0.1:9/hook failed: curl: (22)"),
              std::string::npos)
        << errors[0];
}

// The settings come from the file alone, and only a fault event of the daemon's is told; a
// setting that could not be an address or a web URL is refused, and said.
TEST_F(FaultNotify, SettingsComeFromTheFileOnlyAndBadOnesAreRefused)
{
    struct Case {
        const char *what;
        Env env;
        const char *settings;
        bool keep_sendmail;
        size_t mails, posts;
        const char *error;  // logged at err, or null for none
    };
    Env from_socket = opened();
    from_socket["TOVA_SOURCE"] = "socket";
    Env other_class = opened();
    other_class["TOVA_CLASS"] = "EC_dev_remove";
    Env payload_settings = opened();
    payload_settings["TOVA_MAILTO"] = "evil@example.com";
    payload_settings["TOVA_WEBHOOK_URL"] = "http://evil.example/";
    const Case cases[] = {
        {"nothing set", opened(), "", true, 0, 0, nullptr},
        {"settings from an event's payload", payload_settings, "", true, 0, 0, nullptr},
        {"a datagram's fault subclass", from_socket, "TOVA_MAILTO=a@b.example\n", true, 0, 0,
         nullptr},
        {"another class", other_class, "TOVA_MAILTO=a@b.example\n", true, 0, 0, nullptr},
        {"two addresses", opened(), "TOVA_MAILTO='a@b.example, c@d.example'\n", true, 1, 0,
         nullptr},
        {"an address with a header's characters", opened(),
         "TOVA_MAILTO=a@b.example>, <evil@example.com\n", true, 0, 0, "holds characters"},
        {"no sendmail", opened(), "TOVA_MAILTO=a@b.example\n", false, 0, 0, "no sendmail"},
        {"a file URL", opened(), "TOVA_WEBHOOK_URL=file:///etc/shadow\n", true, 0, 0,
         "not an http or https URL"},
        {"a URL with a blank", opened(), "TOVA_WEBHOOK_URL=\"http://a.example/ -o x\"\n", true, 0,
         0, "blanks or control characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A sendmail of the machine's in /usr/bin or /bin would stand in for the missing one.
        if (!c.keep_sendmail && on_path("sendmail"))
            continue;
        for (const char *file : {"logger.args", "sendmail.args", "sendmail.in", "curl.args"})
            fs::remove(bin / file);
        fs::remove(bin / "sendmail");
        if (c.keep_sendmail)
            stub("sendmail", "cat >> \"$0.in\"; printf '\\036' >> \"$0.in\"\n");
        settings(c.settings);
        ASSERT_EQ(notify(c.env), 0);
        EXPECT_EQ(calls("sendmail").size(), c.mails);
        EXPECT_EQ(calls("curl").size(), c.posts);
        auto errors = logged("daemon.err");
        if (c.error == nullptr) {
            EXPECT_TRUE(errors.empty()) << errors[0];
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        }
    }
}

}  // namespace
