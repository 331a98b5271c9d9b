// kmsg_fuzz.cpp: bytes as the kernel's log hands them out, through the record parser, the
// block-error recogniser and the aggregator.
//
// Beyond "no crash": every view the parser and recogniser return lies inside the input; a record
// ends its text at the first newline and its dictionary is whole lines; only whole lines of the
// kernel's facility count, naming a device by a plain kernel name; a stream parses record by
// record into what each record parses to alone; and the aggregator, however many devices it is
// fed, tracks no more than its bound and reports every error once.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tovad_kmsg.h"

namespace
{

using namespace tovad;

bool inside(std::string_view part, std::string_view whole)
{
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_error(const BlockError &e, std::string_view text)
{
    FUZZ_REQUIRE(inside(e.device, text), "device outside the text");
    FUZZ_REQUIRE(kmsg_device_name_ok(e.device), "device '%.*s' is not a kernel name",
                 static_cast<int>(e.device.size()), e.device.data());
    FUZZ_REQUIRE(e.op.size() <= kOpNameMax, "op of %zu bytes", e.op.size());
    FUZZ_REQUIRE(e.logical_block == (e.kind == BlockErrorKind::buffer), "unit of the wrong kind");
}

// The header read again the plain way, std::from_chars field by field, must agree: the parser
// finds and converts the fields a word at a time.
void check_header(const KmsgRecord &r, std::string_view in)
{
    uint64_t prio = 0, seq = 0, time = 0;
    const char *p = in.data(), *end = in.data() + in.size();
    for (uint64_t *field : {&prio, &seq, &time}) {
        auto [next, ec] = std::from_chars(p, end, *field);
        FUZZ_REQUIRE(ec == std::errc() && next < end && *next == ',', "a field the parser took");
        p = next + 1;
    }
    FUZZ_REQUIRE(r.facility == prio >> 3 && r.level == (prio & 7), "prio %llu read as %u,%u",
                 static_cast<unsigned long long>(prio), r.facility, r.level);
    FUZZ_REQUIRE(r.seq == seq && r.time_us() == time, "seq %llu time %llu read as %llu %llu",
                 static_cast<unsigned long long>(seq), static_cast<unsigned long long>(time),
                 static_cast<unsigned long long>(r.seq),
                 static_cast<unsigned long long>(r.time_us()));
    FUZZ_REQUIRE(*p == r.flag, "flag");
}

void check_record(const KmsgRecord &r, std::string_view in)
{
    FUZZ_REQUIRE(inside(r.text, in) && inside(r.dict, in), "view outside the input");
    FUZZ_REQUIRE(r.level < 8, "level %u", r.level);
    FUZZ_REQUIRE(r.flag == '-' || r.flag == 'c' || r.flag == '+', "flag %c", r.flag);
    FUZZ_REQUIRE(r.text.find('\n') == std::string_view::npos, "newline in the text");
    FUZZ_REQUIRE(r.dict.empty() || (r.dict.front() == ' ' && r.dict.back() == '\n'),
                 "dictionary of partial lines");
    if (auto value = kmsg_dict_value(r.dict, "DEVICE"))
        FUZZ_REQUIRE(inside(*value, r.dict) && value->find('\n') == std::string_view::npos,
                     "dictionary value beyond its line");
    std::string plain;
    kmsg_unescape(r.text, plain);
    FUZZ_REQUIRE(plain.size() <= r.text.size(), "unescaping grew the text");
    BlockError e;
    if (kmsg_block_error(r, e)) {
        FUZZ_REQUIRE(r.facility == 0 && r.flag == '-', "taken from facility %u, flag %c",
                     r.facility, r.flag);
        check_error(e, r.text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view in(reinterpret_cast<const char *>(data), size);

    KmsgRecord one;
    const KmsgParse alone = kmsg_parse_record(in, one);
    if (alone == KmsgParse::ok) {
        check_record(one, in);
        check_header(one, in);
    }

    BlockError e;
    if (kmsg_block_error_text(in, e))
        check_error(e, in);

    // The same bytes as a saved log: record after record until one is refused.
    KmsgAggregator aggregator(4);
    uint64_t errors = 0, reported = 0, records = 0;
    auto count = [&](const KmsgReport &report) {
        FUZZ_REQUIRE(report.count > 0, "empty report");
        reported += report.count;
    };
    std::string_view rest = in;
    KmsgRecord r;
    KmsgParse result;
    for (std::string_view before = rest; (result = kmsg_next_record(rest, r)) == KmsgParse::ok;
         before = rest) {
        check_record(r, in);
        check_header(r, before);
        records++;
        if (kmsg_block_error(r, e)) {
            int64_t now = static_cast<int64_t>(r.time_us() % 4000);
            aggregator.add(now, r, e);
            errors++;
            aggregator.flush(now, count);
            FUZZ_REQUIRE(aggregator.tracked() <= 4, "%zu devices tracked", aggregator.tracked());
        }
    }
    FUZZ_REQUIRE(result != KmsgParse::trailing, "a stream has no trailing bytes");
    if (alone == KmsgParse::ok)
        FUZZ_REQUIRE(records >= 1 && rest.empty(), "one record alone, not as a stream");
    aggregator.flush(INT64_MAX, count);
    FUZZ_REQUIRE(reported == errors, "%llu errors, %llu reported",
                 static_cast<unsigned long long>(errors), static_cast<unsigned long long>(reported));
    return 0;
}
