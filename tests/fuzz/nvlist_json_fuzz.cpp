// nvlist_json_fuzz.cpp: name-value lists to JSON and back, as a round-trip property.
//
// Odd first byte: the rest is JSON text; when it is taken, the list written out and read back
// must write out the same text again, and so must its duplicate. Even first byte: the rest is a
// program of list operations (adds of every type, nesting, removals by names the list lends
// itself, with and without the unique-name rule); the list it builds must be written as JSON
// that is read back and written out unchanged, and a removed name must be gone.
#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "nvlist_json.h"
#include "nvlist_owner.h"

namespace {

using list_ptr = tova::unique_nvlist;

struct reader {
    std::string_view in;
    uint8_t byte() {
        if (in.empty())
            return 0;
        const auto b = static_cast<uint8_t>(in.front());
        in.remove_prefix(1);
        return b;
    }
    // A run of up to `max` bytes, ended early by a NUL (a C string cannot hold one).
    std::string text(size_t max)
    {
        // The length byte is taken first: in one call's arguments, in.size() could be read
        // before byte() shortens the input.
        const size_t want = byte() % (max + 1);
        const size_t n = std::min<size_t>(want, in.size());
        std::string s(in.substr(0, n));
        in.remove_prefix(n);
        if (const auto nul = s.find('\0'); nul != std::string::npos)
            s.resize(nul);
        return s;
    }
    uint64_t number()
    {
        uint64_t v = 0;
        for (int i = byte() % 9; i > 0; i--)
            v = v << 8 | byte();
        return v;
    }
};

// Names from a small alphabet, so that programs meet their own names again.
std::string name_of(reader &r)
{
    static constexpr std::string_view names[] = {"a", "b", "guid", "", "children", "a.b", "\xff"};
    const uint8_t b = r.byte();
    return b < 200 ? std::string(names[b % std::size(names)]) : r.text(12);
}

list_ptr build(reader &r, int depth)
{
    nvlist_handle raw = nullptr;
    FUZZ_REQUIRE(nvlist_alloc(&raw, r.byte() & 1 ? NV_UNIQUE_NAME : 0, 0) == 0, "alloc");
    list_ptr list(raw);
    for (int ops = r.byte() % 24; ops > 0 && !r.in.empty(); ops--) {
        const std::string name = name_of(r);
        const char *n = name.c_str();
        int rc = 0;
        switch (r.byte() % 8) {
        case 0:
            rc = nvlist_add_boolean(raw, n);
            break;
        case 1: {
            const std::string value = r.text(40);
            rc = nvlist_add_string(raw, n, value.c_str());
            break;
        }
        case 2:
            rc = nvlist_add_uint64(raw, n, r.number());
            break;
        case 3: {
            std::vector<int64_t> values(r.byte() % 6);
            for (auto &v : values)
                v = static_cast<int64_t>(r.number());
            rc = nvlist_add_int64_array(raw, n, values.data(), static_cast<unsigned>(values.size()));
            break;
        }
        case 4:
            if (depth < 6)
                rc = nvlist_add_nvlist(raw, n, build(r, depth + 1).get());
            else if (ops > 16)
                rc = nvlist_add_nvlist(raw, n, raw);  // a copy of itself, a few times at most
            break;
        case 5: {
            std::vector<list_ptr> owned;
            std::vector<nvlist_handle> handles;
            for (int i = depth < 6 ? r.byte() % 4 : 0; i > 0; i--) {
                owned.push_back(build(r, depth + 1));
                handles.push_back(owned.back().get());
            }
            rc = nvlist_add_nvlist_array(raw, n, handles.data(),
                                         static_cast<unsigned>(handles.size()));
            break;
        }
        default: {
            // Remove by a name the list lends: the k-th member's.
            nvpair_t *p = nvlist_next_nvpair(raw, nullptr);
            for (int k = r.byte() % 8; k > 0 && p != nullptr; k--)
                p = nvlist_next_nvpair(raw, p);
            if (p == nullptr)
                break;
            const std::string removed = nvpair_name(p);
            rc = nvlist_remove_all(raw, nvpair_name(p));
            FUZZ_REQUIRE(!nvlist_exists(raw, removed.c_str()), "'%s' survived its removal",
                         removed.c_str());
            break;
        }
        }
        FUZZ_REQUIRE(rc == 0, "operation failed: %d", rc);
    }
    return list;
}

// Written, read back and written again: the same text.
void round_trip(nvlist_handle list)
{
    const std::string first = nvlist_to_json(list);
    nvlist_handle back = nullptr;
    std::string error;
    FUZZ_REQUIRE(nvlist_from_json(first, &back, &error) == 0, "own output refused: %s: %s",
                 error.c_str(), first.c_str());
    list_ptr owner(back);
    const std::string second = nvlist_to_json(back);
    FUZZ_REQUIRE(second == first, "round trip changed\n%s\ninto\n%s", first.c_str(),
                 second.c_str());
    nvlist_handle copy = nullptr;
    FUZZ_REQUIRE(nvlist_dup(list, &copy, 0) == 0, "dup");
    list_ptr copy_owner(copy);
    FUZZ_REQUIRE(nvlist_to_json(copy) == first, "the duplicate reads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    reader r{std::string_view(reinterpret_cast<const char *>(data), size)};
    if (r.byte() & 1) {
        nvlist_handle list = nullptr;
        std::string error;
        const int rc = nvlist_from_json(r.in, &list, &error);
        if (rc != 0) {
            FUZZ_REQUIRE(rc == EINVAL && list == nullptr && !error.empty(), "refusal %d", rc);
            return 0;
        }
        list_ptr owner(list);
        round_trip(list);
        return 0;
    }
    round_trip(build(r, 0).get());
    return 0;
}
