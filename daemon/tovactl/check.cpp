// check.cpp: `tovactl check`: the pool and script directories as the daemon would read them at a
// reload, every problem named with its file and member, before the reload rather than after.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check_config.h"
#include "tovactl.h"
#include "tovad_options.h"
#include "tovad_util.h"

namespace tovactl
{

int cmd_check(const Cli &cli)
{
    std::string pool_dir = cli.pool_dir, script_dir = cli.script_dir;
    // tovad's own options (as the unit's ExecReload passes $TOVAD_OPTIONS): the directories
    // are the ones a daemon started with them reads.
    if (!cli.args.empty()) {
        std::vector<std::string> words = {"tovad"};
        words.insert(words.end(), cli.args.begin(), cli.args.end());
        std::vector<char *> argv;
        for (auto &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        tovad::Options options;
        std::string message;
        if (tovad::parse_options(static_cast<int>(words.size()), argv.data(), options, message) !=
            tovad::OptionsResult::run)
            usage_error("check: tovad's options after '--': " +
                        (message.empty() ? std::string("only options that start it") : message));
        pool_dir = tovad::absolute_path(options.pool_dir);
        script_dir = tovad::absolute_path(options.script_dir);
    }

    CheckReport report = check_config(pool_dir, script_dir, ::geteuid());
    size_t errors = report.errors();
    size_t warnings = report.findings.size() - errors;
    if (cli.json) {
        for (const Finding &f : report.findings)
            print_json({{"type", "problem"},
                        {"file", f.file},
                        {"severity", f.error ? "error" : "warning"},
                        {"problem", f.problem}});
        print_json({{"type", "summary"},
                    {"pool_dir", pool_dir},
                    {"script_dir", script_dir},
                    {"pools", report.pools},
                    {"scripts", report.scripts},
                    {"errors", errors},
                    {"warnings", warnings}});
    } else {
        for (const Finding &f : report.findings)
            std::printf("%s: %s: %s\n", shown(f.file).c_str(), f.error ? "error" : "warning",
                        shown(f.problem).c_str());
        std::printf("%s: %zu pools in %s, %zu scripts in %s; %zu errors, %zu warnings\n",
                    errors == 0 ? "ok" : "not ok", report.pools, shown(pool_dir).c_str(),
                    report.scripts, shown(script_dir).c_str(), errors, warnings);
    }
    std::fflush(stdout);
    return errors == 0 ? 0 : 1;
}

}  // namespace tovactl
