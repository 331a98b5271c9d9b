// kvarn: runs a grid of parallel file I/O configurations and prints one result line per run.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kvarn_engine.h"
#include "kvarn_patterns.h"
#include "kvarn_util.h"

namespace
{

// Handed to set_count and set_lhi, which check each value's text against them; a list form is
// checked against list_pattern.
constexpr const char *single_pattern = kvarn_single_pattern;
constexpr const char *list_pattern = kvarn_list_pattern;

// count_list_values is compared with this before set_count runs, so a longer list is refused with
// a message instead of losing its last values.
constexpr int max_list_values = KVARN_MAX_VALUES - 1;
// Cap on the values one _low/_high/_incr triple may produce. values_of refuses the 1025th, so low
// 1, high 10000, incr 1 fails while incr 10 (1000 values) passes.
constexpr uint64_t max_range_values = 1024;
// Cap on the product of the six value-list sizes. For example, 10 values for each of five options
// ask for 100000 runs and pass; a sixth list of 2 asks for 200000 and is refused.
constexpr uint64_t max_runs = 100000;
// 2^20 files per run. With fpp, 1024 threads × 1024 regions is exactly the limit and 1025 regions
// is refused; ssf counts the regions once.
constexpr uint64_t max_regions_per_run = 1 << 20;

// One grid dimension. name is also the stem of the _low/_high/_incr options. field selects the
// range_param_t in cmd_args_t that the parsers fill. fallback is used when the option is absent.
// min and max are inclusive bounds that values_of checks.
struct ranged_option {
    const char *name;
    range_param_t cmd_args_t::*field;
    uint64_t fallback;
    uint64_t min;
    uint64_t max;
    const char *meaning;
};

// PiB is 2^50: GiB times 1024 twice, since TiB is not named.
constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, PiB = GiB * 1024 * 1024;

// The order matters. Index i gives getopt codes opt_base + 4*i + form, main reads grid[3] as the
// chunk sizes, and main's nested loops take grid[0..5] as threads, regions, region size, chunk
// size, offset and block size.
constexpr std::array<ranged_option, 6> ranged = {{
    {"threadcount", &cmd_args_t::thread_count, 1, 1, 1024, "threads per run"},
    {"regioncount", &cmd_args_t::region_count, 1, 1, 65536, "regions (files) per set"},
    {"regionsize", &cmd_args_t::region_size, 4 * MiB, 1, PiB, "bytes per region"},
    {"chunksize", &cmd_args_t::chunk_size, 1 * MiB, 1, 1 * GiB, "bytes per read or write call"},
    {"offset", &cmd_args_t::offset, 0, 0, PiB, "file offset at which each region starts"},
    {"blocksize", &cmd_args_t::block_size, 4 * KiB, 1, 1 * GiB, "alignment unit for --direct"},
}};

// Ranged codes run from 256 to 256 + 6*4 - 1 = 279. They sit above every char short option and
// below opt_regionnoise. For example, --chunksize_high is index 3, form 2: 256 + 12 + 2 = 270.
enum : int {
    opt_base = 256,  // ranged options take opt_base + 4 * index + form
    opt_regionnoise = 512,
    opt_chunknoise,
    opt_threaddelay,
    opt_load,
    opt_verify,
    opt_cleanup,
    opt_direct,
    opt_read_only,
    opt_fsync,
    opt_no_invalidate,
    opt_json,
};

// Used only for --help, with stdout. The ranged part is printed from the table, so its names,
// meanings and defaults follow any change there.
void usage(FILE *out)
{
    std::fprintf(
        out,
        "Usage: kvarn --path DIR [OPTION]...\n"
        "Runs every combination of the ranged options' values as one run of parallel file I/O\n"
        "under DIR and prints one result line per run.\n"
        "\n"
        "Ranged options, each in one of two forms (not both):\n"
        "  --NAME V[,V...]                   one value, or a list of up to %d values\n"
        "  --NAME_low L --NAME_high H --NAME_incr I\n"
        "                                    L, L+I, L+2I, ... up to H (the increment adds)\n"
        "  NAME is one of:\n",
        max_list_values);
    // One line per ranged option, with the fallback shown as its default.
    for (const ranged_option &o : ranged)
        std::fprintf(out, "    %-14s%s (default %llu)\n", o.name, o.meaning,
                     static_cast<unsigned long long>(o.fallback));
    std::fprintf(
        out,
        "  Values take the suffixes k, m, g, t (powers of 1024); 0x is hexadecimal and\n"
        "  a leading 0 octal.\n"
        "\n"
        "Other options:\n"
        "      --chunknoise N      add 0 to N bytes at random to each chunk\n"
        "      --cleanup           remove the regions at the end of each run\n"
        "      --direct            bypass the page cache (O_DIRECT); sizes and the offset\n"
        "                          must be multiples of --blocksize, itself a multiple of 512\n"
        "      --fsync             flush each region with fsync at the end of the write\n"
        "                          phase; the write time includes the flush\n"
        "  -h, --help              show this help and exit\n"
        "  -H, --human-readable    scale numbers by k, m, g, t in the table\n"
        "      --json FILE         also write the results as one JSON document to FILE;\n"
        "                          with FILE '-', write it to standard output instead of\n"
        "                          the table\n"
        "      --load KIND[,KIND]  fpp: one set of regions per thread (default);\n"
        "                          ssf: one shared set, each thread a stripe of every region;\n"
        "                          dmuio: write then read through read/write calls (default)\n"
        "  -n, --name NAME         run name for the table and the file names (default kvarn)\n"
        "      --no-invalidate     keep the regions' pages cached between writing and\n"
        "                          reading (by default they are flushed and dropped, so that\n"
        "                          the read phase reads the storage)\n"
        "  -p, --path DIR          directory in which the regions are made (required)\n"
        "      --read-only         do not create or write: read the regions an earlier run\n"
        "                          with the same options left behind\n"
        "      --regionnoise N     add 0 to N bytes at random to each region's size\n"
        "      --threaddelay N     pause 0 to N microseconds at random after each chunk\n"
        "  -v, --verbose           long table: configuration and timings too\n"
        "      --verify            check the data read against the data written\n"
        "\n"
        "Noise values are plain digits (a leading 0 reads as octal).\n"
        "Exit status: 0 when every run passed, 1 when a run failed, 2 for a usage error.\n");
}

// Every argument check ends here with status 2, the usage-error status that --help documents. It
// also handles a --json file that cannot be created.
[[noreturn]] void usage_error()
{
    std::fprintf(stderr, "Try 'kvarn --help' for more information.\n");
    std::exit(2);
}

// split_string keeps at most 31 list elements; refuse longer lists rather than drop values.
int count_list_values(std::string_view text)
{
    // Counts runs of non-comma characters, so empty elements are not values. "1,2,,3," counts 3
    // and "1,2" counts 2.
    int count = 0;
    bool in_value = false;
    for (char c : text) {
        if (c == ',') {
            in_value = false;
        } else if (!in_value) {
            in_value = true;
            count++;
        }
    }
    return count;
}

// Everything the command line sets. given[i] collects the form bits that set_count and set_lhi
// report for ranged[i]; it is checked for mixed forms and then read by values_of. The other fields
// are not in cmd_args_t and go straight into run_config or the JSON document.
struct parsed {
    cmd_args_t args{};
    std::array<int, ranged.size()> given{};
    bool load_given = false;
    bool read_only = false;
    bool fsync = false;
    bool invalidate = true;
    const char *json_path = nullptr;
};

// The value parser reads "-1" as 2^64 - 1 and "-18014398509481983k" as 1024, sizes that
// pass every range check; no option of the tool takes a negative number, so none gets there.
void refuse_negative(const char *option, const char *text)
{
    // Any '-' anywhere is refused, so a list such as "1,-2" fails too. Hexadecimal and suffixed
    // values never contain one.
    if (!std::strchr(text, '-'))
        return;
    std::fprintf(stderr, "Error: --%s takes no negative values, '%s'\n", option, text);
    usage_error();
}

// Parses a noise option into a 32-bit column; the parser's own message comes first.
void parse_noise(uint64_t &value, const char *text, const char *name)
{
    // A non-zero return means set_noise has already printed why.
    if (set_noise(&value, text, name) != 0)
        usage_error();
    // run_config holds noise and delay as uint32_t, and main narrows them with static_cast, so
    // larger values are refused here rather than truncated.
    if (value > UINT32_MAX) {
        std::fprintf(stderr, "Error: --%s %s is too large: at most %u\n", name, text, UINT32_MAX);
        usage_error();
    }
}

parsed parse_command_line(int argc, char **argv)
{
    // Builds getopt_long's table from the ranged options, parses, then settles defaults and
    // cross-option rules. Any error exits through usage_error, so the caller only ever sees a
    // complete, consistent result.
    parsed p;
    // Filled in below: 24 ranged forms, then the rest, then the terminator.
    std::vector<std::string> names;
    names.reserve(ranged.size() * 4);
    // Entries point at the strings in names, so names must stay unchanged until getopt_long has
    // finished. It lives to the end of this function.
    std::vector<option> opts;
    for (size_t i = 0; i < ranged.size(); i++) {
        // The suffix's index is the form: 0 is a list, 1 low, 2 high, 3 incr.
        static constexpr const char *suffix[] = {"", "_low", "_high", "_incr"};
        for (int form = 0; form < 4; form++)
            names.push_back(std::string(ranged[i].name) + suffix[form]);
    }
    // Entry i gets code opt_base + i, and i = 4*index + form, which the decoding below reverses.
    for (size_t i = 0; i < names.size(); i++)
        opts.push_back(
            {names[i].c_str(), required_argument, nullptr, opt_base + static_cast<int>(i)});
    // The last entry is the all-zero terminator that getopt_long requires.
    const option rest[] = {
        {"chunknoise", required_argument, nullptr, opt_chunknoise},
        {"cleanup", no_argument, nullptr, opt_cleanup},
        {"direct", no_argument, nullptr, opt_direct},
        {"fsync", no_argument, nullptr, opt_fsync},
        {"help", no_argument, nullptr, 'h'},
        {"human-readable", no_argument, nullptr, 'H'},
        {"json", required_argument, nullptr, opt_json},
        {"load", required_argument, nullptr, opt_load},
        {"name", required_argument, nullptr, 'n'},
        {"no-invalidate", no_argument, nullptr, opt_no_invalidate},
        {"path", required_argument, nullptr, 'p'},
        {"read-only", no_argument, nullptr, opt_read_only},
        {"regionnoise", required_argument, nullptr, opt_regionnoise},
        {"threaddelay", required_argument, nullptr, opt_threaddelay},
        {"verbose", no_argument, nullptr, 'v'},
        {"verify", no_argument, nullptr, opt_verify},
        {nullptr, 0, nullptr, 0},
    };
    // Appended after the 24 ranged entries, so opts[c - opt_base] stays the ranged option's own
    // entry, used to name it in messages.
    opts.insert(opts.end(), std::begin(rest), std::end(rest));

    cmd_args_t &a = p.args;
    // Runs are fpp unless --load says otherwise. The JSON document reports ssf whenever this bit
    // is clear.
    a.flags = KVARN_FLAG_FPP;

    int c;
    while ((c = getopt_long(argc, argv, "hHn:p:v", opts.data(), nullptr)) != -1) {
        // A ranged code is decoded by arithmetic rather than by a case per form.
        if (c >= opt_base && c < opt_base + static_cast<int>(ranged.size() * 4)) {
            // For example, --offset_incr has code 256 + 4*4 + 3 = 275, which gives index 4 and
            // form 3.
            const size_t index = static_cast<size_t>(c - opt_base) / 4;
            const int form = (c - opt_base) % 4;
            const ranged_option &o = ranged[index];
            range_param_t &range = a.*(o.field);
            // The message names the exact spelling given, such as regionsize_low.
            refuse_negative(opts[static_cast<size_t>(c - opt_base)].name, optarg);
            // The count check runs first, so a list too long for split_string is refused before
            // set_count sees it.
            if (form == 0) {
                if (count_list_values(optarg) > max_list_values) {
                    std::fprintf(stderr, "Error: --%s takes at most %d values, '%s'\n", o.name,
                                 max_list_values, optarg);
                    usage_error();
                }
                if (set_count(single_pattern, list_pattern, &range, optarg, &p.given[index],
                              o.name) != 0)
                    usage_error();
            } else if (set_lhi(single_pattern, &range, optarg, 1 << form, &p.given[index],
                               o.name) != 0) {
                usage_error();
            }
            continue;
        }
        switch (c) {
            case 'h':
                usage(stdout);
                std::exit(0);
            case 'H':
                a.human_readable = 1;
                break;
            case 'n':
                // The name goes into the table and the regions' file names, so it must be a single
                // non-empty path component.
                if (*optarg == '\0' || std::strchr(optarg, '/')) {
                    std::fprintf(stderr,
                                 "Error: --name '%s' must be a non-empty file name "
                                 "without '/'\n",
                                 optarg);
                    usage_error();
                }
                a.name = optarg;
                break;
            case 'p':
                a.path = optarg;
                break;
            case 'v':
                a.verbose = 1;
                break;
            // The three noise-style options share one parser and the 32-bit limit.
            case opt_chunknoise:
                parse_noise(a.chunk_noise, optarg, "chunknoise");
                break;
            case opt_regionnoise:
                parse_noise(a.region_noise, optarg, "regionnoise");
                break;
            case opt_threaddelay:
                parse_noise(a.thread_delay, optarg, "threaddelay");
                break;
            case opt_load:
                if (set_load_params(&a, optarg) != 0) {
                    std::fprintf(stderr,
                                 "Error: --load takes fpp, ssf and dmuio, comma-separated\n");
                    usage_error();
                }
                p.load_given = true;
                break;
            case opt_verify:
                a.flags |= KVARN_FLAG_VERIFY;
                break;
            case opt_cleanup:
                a.flags |= KVARN_FLAG_CLEANUP;
                break;
            case opt_direct:
                a.flags |= KVARN_FLAG_DIRECT;
                break;
            case opt_read_only:
                p.read_only = true;
                break;
            case opt_fsync:
                p.fsync = true;
                break;
            case opt_no_invalidate:
                p.invalidate = false;
                break;
            case opt_json:
                p.json_path = optarg;
                break;
            // An unknown option, or an option missing its value; getopt_long has already printed a
            // message.
            default:
                usage_error();
        }
    }
    // kvarn takes no operands; everything is an option.
    if (optind < argc) {
        std::fprintf(stderr, "Error: unexpected argument '%s'\n", argv[optind]);
        usage_error();
    }

    // &= does not short-circuit, so every ranged option is checked even after a failure. A result
    // of 1 means its forms were not mixed.
    bool consistent = true;
    for (size_t i = 0; i < ranged.size(); i++)
        consistent &= check_mutual_exclusive_command_lines(p.given[i], ranged[i].name) == 1;
    if (!consistent)
        usage_error();
    // There is no default directory.
    if (!a.path) {
        std::fprintf(stderr, "Error: --path DIR is required: the directory for the test files\n");
        usage_error();
    }

    // Reading and writing through read/write calls is the one I/O kind there is.
    if (a.io_type == 0) {
        a.io_type = KVARN_IO_DMUIO;
        a.flags |= KVARN_FLAG_WRITE | KVARN_FLAG_READ;
    }
    // This runs after the default above, which sets the write flag; done earlier, the default
    // would turn writing back on.
    if (p.read_only)
        a.flags &= ~KVARN_FLAG_WRITE;
    // Checked after --read-only and the defaults, so it sees the phases that will really run.
    if ((a.flags & KVARN_FLAG_VERIFY) && !(a.flags & KVARN_FLAG_READ)) {
        std::fprintf(stderr, "Error: --verify needs the read phase\n");
        usage_error();
    }
    return p;
}

// The values one ranged option takes across the grid.
std::vector<uint64_t> values_of(const ranged_option &o, const range_param_t &r, int given)
{
    std::vector<uint64_t> out;
    if (given & KVARN_GIVEN_VALUE) {
        out.assign(r.val, r.val + r.val_count);
    } else if (given != 0) {
        if (r.val_low > r.val_high) {
            std::fprintf(stderr, "Error: --%s_low %llu is above --%s_high %llu\n", o.name,
                         static_cast<unsigned long long>(r.val_low), o.name,
                         static_cast<unsigned long long>(r.val_high));
            usage_error();
        }
        // An increment of 0 is allowed only for a single value, where low equals high.
        if (r.val_inc == 0 && r.val_low != r.val_high) {
            std::fprintf(stderr, "Error: --%s_incr must be at least 1\n", o.name);
            usage_error();
        }
        // Stops when the next step would pass high. The test is high - v < inc, so v + inc is
        // never formed and cannot overflow. For low 4, high 10, incr 3: 4, then 7 (10 - 7 = 3 is
        // not below 3), then 10 (0 < 3 stops), giving {4, 7, 10}.
        for (uint64_t v = r.val_low;; v += r.val_inc) {
            // Tested before the push, so exactly max_range_values values are allowed.
            if (out.size() == max_range_values) {
                std::fprintf(stderr,
                             "Error: --%s_low, --%s_high, --%s_incr give more than %llu "
                             "values; raise the increment\n",
                             o.name, o.name, o.name,
                             static_cast<unsigned long long>(max_range_values));
                usage_error();
            }
            out.push_back(v);
            if (r.val_high - v < r.val_inc || r.val_inc == 0)
                break;
        }
    }
    // The fallback also passes through the bounds check below.
    if (out.empty())
        out.push_back(o.fallback);
    // The bounds are inclusive; for example, threadcount 0 and chunksize above 1 GiB are refused.
    for (uint64_t v : out) {
        if (v < o.min || v > o.max) {
            std::fprintf(stderr, "Error: --%s value %llu is out of range: %llu to %llu\n", o.name,
                         static_cast<unsigned long long>(v), static_cast<unsigned long long>(o.min),
                         static_cast<unsigned long long>(o.max));
            usage_error();
        }
    }
    return out;
}

// O_DIRECT needs aligned offsets, sizes and buffers.
void check_direct(const kvarn::run_config &cfg)
{
    auto misaligned = [&](const char *what, uint64_t v) {
        if (v % cfg.block_size == 0)
            return;
        std::fprintf(stderr, "Error: with --direct, %s %llu must be a multiple of --blocksize %u\n",
                     what, static_cast<unsigned long long>(v), cfg.block_size);
        usage_error();
    };
    // The block size is checked first, because the alignment tests below divide by it.
    if (cfg.block_size % 512 != 0) {
        std::fprintf(stderr, "Error: with --direct, --blocksize %u must be a multiple of 512\n",
                     cfg.block_size);
        usage_error();
    }
    // Only the three configured sizes are tested. With blocksize 4096, a region size of 4 MiB
    // passes and an offset of 1000 is refused.
    misaligned("--regionsize", cfg.region_size);
    misaligned("--chunksize", cfg.chunk_size);
    misaligned("--offset", cfg.offset);
}

// Every region is a file and an entry in the run's plan.
void check_region_total(const kvarn::run_config &cfg)
{
    // fpp gives each thread its own set of region_count files; ssf has one shared set.
    const uint64_t sets = (cfg.flags & KVARN_FLAG_FPP) ? cfg.thread_count : 1;
    const uint64_t total = sets * cfg.region_count;
    if (total > max_regions_per_run) {
        std::fprintf(
            stderr,
            "Error: %llu threads with %u regions each make %llu files in one run; at most %llu "
            "are allowed (use --load ssf or fewer regions)\n",
            static_cast<unsigned long long>(sets), cfg.region_count,
            static_cast<unsigned long long>(total),
            static_cast<unsigned long long>(max_regions_per_run));
        usage_error();
    }
}

// What the kernel says it can give without swapping; 0 when it does not say.
uint64_t memory_available()
{
    // Lines look like "Key: number unit". The key and the number are read, and getline discards
    // the rest of the line. A missing file, or a line whose number does not parse, ends the loop
    // with 0.
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib;
    std::string unit;
    while (meminfo >> key >> kib) {
        std::getline(meminfo, unit);
        if (key == "MemAvailable:")
            return kib * 1024;
    }
    return 0;
}

// A run whose buffers the machine cannot hold would be killed by the kernel half-way.
void check_buffers(const kvarn::run_config &cfg, uint64_t available)
{
    // Chunks are at most 1 GiB and threads 1024: the product stays far below 2^64.
    const uint64_t per_thread = kvarn::buffer_bytes_per_thread(cfg);
    // For example, 8 threads at 2 MiB each need 16 MiB.
    const uint64_t need = per_thread * cfg.thread_count;
    // An unknown amount (0) never blocks a run.
    if (available == 0 || need <= available)
        return;
    std::fprintf(stderr,
                 "Error: run %u needs %llu bytes of buffers (%u threads x %llu bytes), but only "
                 "%llu bytes of memory are available; use fewer threads or smaller chunks\n",
                 cfg.id, static_cast<unsigned long long>(need), cfg.thread_count,
                 static_cast<unsigned long long>(per_thread),
                 static_cast<unsigned long long>(available));
    usage_error();
}

// One finished run, kept for the latency summary and the JSON document.
struct result {
    // 0 is a pass; otherwise it is run_one's errno-style code.
    int rc;
    run_stats_t stats;
    kvarn::run_latency latency;
};

// Seconds as a double, used for the JSON bandwidth.
double seconds_of(const run_timing_t &t)
{
    return t.elapsed.sec + t.elapsed.nsec / 1e9;
}

uint64_t ns_of(const run_timing_t &t)
{
    // Total nanoseconds as an integer, so JSON times keep full precision.
    return uint64_t{t.elapsed.sec} * 1000000000 + t.elapsed.nsec;
}

// Printed after the table, in microseconds (ns / 1e3). A phase with no chunks, such as write under
// --read-only, gets no line.
void print_latency_summary(const std::vector<result> &results)
{
    std::printf("\nlatency per chunk, microseconds\n");
    std::printf("%-4s%-7s%12s%12s%12s%12s%12s%12s\n", "id", "phase", "ops", "mean", "p50", "p99",
                "p99.9", "max");
    auto line = [](uint32_t id, const char *phase, const kvarn::latency_summary &l) {
        if (l.count == 0)
            return;
        std::printf("%-4u%-7s%12llu%12.1f%12.1f%12.1f%12.1f%12.1f\n", id, phase,
                    static_cast<unsigned long long>(l.count), l.mean / 1e3, l.p50 / 1e3,
                    l.p99 / 1e3, l.p999 / 1e3, l.max / 1e3);
    };
    for (const result &r : results) {
        line(r.stats.id, "write", r.latency.write);
        line(r.stats.id, "read", r.latency.read);
    }
}

nlohmann::ordered_json latency_json(const kvarn::latency_summary &l)
{
    return {{"count", l.count}, {"mean_ns", l.mean},  {"p50_ns", l.p50},
            {"p99_ns", l.p99},  {"p99_9_ns", l.p999}, {"max_ns", l.max}};
}

// Bandwidth is bytes divided by seconds. With a zero time it is infinite, which the dump writes as
// null.
nlohmann::ordered_json phase_json(const run_timing_t &t, uint64_t bytes, uint64_t chunks,
                                  const kvarn::latency_summary &l)
{
    return {{"time_ns", ns_of(t)},
            {"bytes", bytes},
            {"chunks", chunks},
            {"bandwidth_bytes_per_sec", bytes / seconds_of(t)},
            {"latency", latency_json(l)}};
}

// Field names are documented in kvarn(1) and kept stable; new fields may be added.
std::string results_json(const parsed &p,
                         const std::array<std::vector<uint64_t>, ranged.size()> &grid,
                         const std::vector<result> &results)
{
    const cmd_args_t &a = p.args;
    // The settings shared by every run, followed by each ranged option's full list of values under
    // its own name.
    nlohmann::ordered_json params = {
        {"path", a.path},
        {"name", a.name ? a.name : "kvarn"},
        {"load", (a.flags & KVARN_FLAG_FPP) ? "fpp" : "ssf"},
        {"write", (a.flags & KVARN_FLAG_WRITE) != 0},
        {"read", (a.flags & KVARN_FLAG_READ) != 0},
        {"verify", (a.flags & KVARN_FLAG_VERIFY) != 0},
        {"cleanup", (a.flags & KVARN_FLAG_CLEANUP) != 0},
        {"direct", (a.flags & KVARN_FLAG_DIRECT) != 0},
        {"invalidate", p.invalidate},
        {"fsync", p.fsync},
        {"region_noise", a.region_noise},
        {"chunk_noise", a.chunk_noise},
        {"thread_delay_us", a.thread_delay},
    };
    for (size_t i = 0; i < ranged.size(); i++)
        params[ranged[i].name] = grid[i];

    nlohmann::ordered_json runs = nlohmann::ordered_json::array();
    for (const result &r : results) {
        const run_stats_t &s = r.stats;
        nlohmann::ordered_json run = {
            {"id", s.id},
            {"status", r.rc == 0 ? "pass" : "fail"},
            {"error", r.rc},
            {"threadcount", s.thread_count},
            {"regioncount", s.region_count},
            {"regionsize", s.region_size},
            {"chunksize", s.chunk_size},
            {"offset", s.offset},
            {"blocksize", s.block_size},
            {"region_noise", s.region_noise},
            {"chunk_noise", s.chunk_noise},
            {"thread_delay_us", s.thread_delay},
            {"flags", s.flags},
            {"total_time_ns", ns_of(s.total_time)},
            {"create_time_ns", ns_of(s.create_time)},
            {"remove_time_ns", ns_of(s.remove_time)},
        };
        // A phase object appears only when that phase's flag is in the run's flags.
        if (s.flags & KVARN_FLAG_WRITE)
            run["write"] = phase_json(s.write_time, s.write_bytes, s.write_chunks, r.latency.write);
        if (s.flags & KVARN_FLAG_READ)
            run["read"] = phase_json(s.read_time, s.read_bytes, s.read_chunks, r.latency.read);
        runs.push_back(std::move(run));
    }
    // The format number identifies the document's layout.
    nlohmann::ordered_json doc = {
        {"tool", "kvarn"}, {"format", 1}, {"parameters", params}, {"runs", runs}};
    // A rate over a zero time is infinite; JSON has no infinity, so it becomes null.
    return doc.dump(2) + "\n";
}

}  // namespace

int main(int argc, char **argv)
{
    // Returns only with valid arguments; every error has already exited.
    parsed p = parse_command_line(argc, argv);
    cmd_args_t &a = p.args;

    // grid[i] holds ranged[i]'s values, in the table's order.
    std::array<std::vector<uint64_t>, ranged.size()> grid;
    for (size_t i = 0; i < ranged.size(); i++)
        grid[i] = values_of(ranged[i], a.*(ranged[i].field), p.given[i]);
    // grid[3] is the chunk sizes. A chunk plus its noise may not pass 1 GiB, so chunksize 1g with
    // chunknoise 1 is refused.
    if (a.chunk_noise > 0) {
        for (uint64_t chunk : grid[3]) {
            if (chunk + a.chunk_noise > GiB) {
                std::fprintf(stderr, "Error: --chunksize plus --chunknoise must stay within %llu\n",
                             static_cast<unsigned long long>(GiB));
                usage_error();
            }
        }
    }

    // The fields every run shares. The loops below copy it and fill in the six grid values.
    kvarn::run_config base;
    base.dir = a.path;
    base.name = a.name ? a.name : "kvarn";
    base.region_noise = static_cast<uint32_t>(a.region_noise);
    base.chunk_noise = static_cast<uint32_t>(a.chunk_noise);
    base.thread_delay = static_cast<uint32_t>(a.thread_delay);
    base.flags = a.flags;
    // Progress is shown only when standard error is a terminal.
    base.progress = isatty(STDERR_FILENO) == 1;
    base.fsync = p.fsync;
    base.invalidate = p.invalidate;

    // Each factor is at most 1024, so the product of six stays at most 2^60 and cannot overflow.
    // For example, 4 thread counts × 3 chunk sizes give 12 runs.
    uint64_t combinations = 1;
    for (const auto &values : grid)
        combinations *= values.size();
    if (combinations > max_runs) {
        std::fprintf(stderr, "Error: the options ask for %llu runs; at most %llu are allowed\n",
                     static_cast<unsigned long long>(combinations),
                     static_cast<unsigned long long>(max_runs));
        usage_error();
    }

    // Every combination is checked before the first run starts.
    const uint64_t available = memory_available();
    std::vector<kvarn::run_config> runs;
    // The last option, blocksize, varies fastest. Ids start at 1 and follow this order, which is
    // also the order of the table and the JSON runs.
    for (uint64_t threads : grid[0])
        for (uint64_t regions : grid[1])
            for (uint64_t rsize : grid[2])
                for (uint64_t csize : grid[3])
                    for (uint64_t off : grid[4])
                        for (uint64_t bsize : grid[5]) {
                            kvarn::run_config cfg = base;
                            cfg.id = static_cast<uint32_t>(runs.size() + 1);
                            cfg.thread_count = static_cast<uint32_t>(threads);
                            cfg.region_count = static_cast<uint32_t>(regions);
                            cfg.region_size = rsize;
                            cfg.chunk_size = csize;
                            cfg.offset = off;
                            cfg.block_size = static_cast<uint32_t>(bsize);
                            // Every combination is checked here, so a bad one exits before any
                            // file is touched.
                            if (cfg.flags & KVARN_FLAG_DIRECT)
                                check_direct(cfg);
                            check_region_total(cfg);
                            check_buffers(cfg, available);
                            runs.push_back(std::move(cfg));
                        }

    // The document replaces the table on standard output, and goes to a file beside it.
    const bool json_only = p.json_path && std::strcmp(p.json_path, "-") == 0;
    std::ofstream json_file;
    // The file is created before any run, so a bad path fails at once with status 2 instead of
    // after the whole grid.
    if (p.json_path && !json_only) {
        json_file.open(p.json_path, std::ios::out | std::ios::trunc);
        if (!json_file) {
            std::fprintf(stderr, "Error: --json: cannot create '%s': %s\n", p.json_path,
                         std::strerror(errno));
            usage_error();
        }
    }

    if (!json_only) {
        // Flushed so the header appears before the first run's long wait.
        print_stats_header(&a);
        std::fflush(stdout);
    }
    std::vector<result> results;
    results.reserve(runs.size());
    int failed = 0;
    for (const kvarn::run_config &cfg : runs) {
        result r{};
        // a.rc is set before print_stats, which is given a as well as the run's stats.
        a.rc = r.rc = kvarn::run_one(cfg, r.stats, &r.latency);
        if (!json_only) {
            print_stats(&a, &r.stats);
            std::fflush(stdout);
        }
        // A failed run does not stop the grid; it only makes the exit status 1.
        failed += a.rc != 0;
        results.push_back(r);
    }
    if (!json_only)
        print_latency_summary(results);
    // The document needs every run, so it is written after the last one.
    if (p.json_path) {
        const std::string doc = results_json(p, grid, results);
        if (json_only) {
            std::fputs(doc.c_str(), stdout);
        } else {
            json_file << doc;
            json_file.close();
            // A failed write returns 1, as a failed run does, not the usage status 2.
            if (!json_file) {
                std::fprintf(stderr, "Error: --json: cannot write '%s'\n", p.json_path);
                return 1;
            }
        }
    }
    // 0 only when every run passed.
    return failed ? 1 : 0;
}
