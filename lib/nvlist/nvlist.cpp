// nvlist.cpp: name-value lists whose members live in one contiguous, relocatable block.
//
// Design. A list is a small header plus one byte block holding every member as a record:
//
//   record  = nvpair header (16 bytes) | name | NUL | pad to 8 | value | pad to 8
//   value   = uint64 (8 bytes) | string bytes + NUL | int64[count] | nvlist_handle[count]
//
// Records refer to their parts by offsets from their own start, never by pointers, so a
// block can be copied with one memcpy and stays valid wherever it lands. The only pointers
// in a block are the handles of nested lists (and list arrays), which are owned by the
// record; `nchildren` counts such records so that duplicating or freeing a flat list never
// walks it. A duplicate puts header and block in one allocation: nvlist_dup of a flat list
// is one malloc and one memcpy, nvlist_free one free.
//
// Members stay in insertion order. With NV_UNIQUE_NAME an add under an existing name
// appends the new member and then removes the old one, so the replaced member moves to the
// end. Lookups scan the records linearly (lists are small) and compare name lengths first.
//
// Lookup results: a missing name gives ENOENT and leaves the output untouched; a name that
// exists only under another type gives EINVAL. In lists with duplicate names the first
// member (in insertion order) of the asked type is returned. Pointers handed out by lookups
// and by iteration stay valid until the list is changed or freed.
#include "nvlist.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

struct nvpair {
    uint32_t size;       // whole record, a multiple of 8
    uint16_t type;       // data_type_t
    uint16_t name_len;   // without the NUL
    uint32_t count;      // array elements, or string length without the NUL
    uint32_t value_off;  // from the record's start, 8-aligned
};

struct nvlist {
    uint32_t flags;      // NV_UNIQUE_NAME or 0
    uint32_t nchildren;  // records that own nested lists
    uint32_t used;       // bytes of records in `data`
    uint32_t capacity;   // bytes available at `data`
    std::byte *data;     // right after the header (inline) or a block of its own
};

namespace {

static_assert(sizeof(nvpair) == 16);
static_assert(sizeof(nvlist) % 8 == 0, "inline data must stay 8-aligned");

constexpr size_t kAlign = 8;
constexpr size_t kInitialCapacity = 256;
// Room left in a duplicate so that a few adds (the agents add four members to a mapped
// removal) do not move the block at once.
constexpr size_t kDupSlack = 192;
constexpr size_t kMaxBlock = std::numeric_limits<uint32_t>::max() - 64;

constexpr size_t align_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

std::byte *inline_data(nvlist *list) { return reinterpret_cast<std::byte *>(list + 1); }

bool owns_children(uint16_t type)
{
    return type == DATA_TYPE_NVLIST || type == DATA_TYPE_NVLIST_ARRAY;
}

nvpair *first_pair(const nvlist *list)
{
    return list->used == 0 ? nullptr : reinterpret_cast<nvpair *>(list->data);
}

nvpair *next_pair(const nvlist *list, const nvpair *pair)
{
    const std::byte *next = reinterpret_cast<const std::byte *>(pair) + pair->size;
    if (next >= list->data + list->used)
        return nullptr;
    return reinterpret_cast<nvpair *>(const_cast<std::byte *>(next));
}

const char *pair_name(const nvpair *pair) { return reinterpret_cast<const char *>(pair + 1); }

std::byte *pair_value(const nvpair *pair)
{
    return reinterpret_cast<std::byte *>(const_cast<nvpair *>(pair)) + pair->value_off;
}

std::span<nvlist_handle> pair_children(const nvpair *pair)
{
    auto *handles = reinterpret_cast<nvlist_handle *>(pair_value(pair));
    return {handles, pair->type == DATA_TYPE_NVLIST ? 1u : pair->count};
}

bool name_is(const nvpair *pair, std::string_view name)
{
    return pair->name_len == name.size() && std::memcmp(pair_name(pair), name.data(), name.size()) == 0;
}

void free_children(const nvpair *pair)
{
    if (owns_children(pair->type))
        for (nvlist_handle child : pair_children(pair))
            nvlist_free(child);
}

nvlist *alloc_list(uint32_t flags, size_t capacity)
{
    auto *list = static_cast<nvlist *>(std::malloc(sizeof(nvlist) + capacity));
    if (list == nullptr)
        return nullptr;
    *list = nvlist{flags, 0, 0, static_cast<uint32_t>(capacity), inline_data(list)};
    return list;
}

// Makes room for `extra` more bytes. The old block is handed back through `old_block` so
// that the caller can still read from it (a value may point into this very list) and free
// it after the new record is written.
int reserve(nvlist *list, size_t extra, std::byte **old_block)
{
    *old_block = nullptr;
    if (extra > kMaxBlock - list->used)
        return EINVAL;
    size_t need = list->used + extra;
    if (need <= list->capacity)
        return 0;
    size_t capacity = std::max<size_t>({need, size_t{list->capacity} * 2, kInitialCapacity});
    capacity = std::min(capacity, kMaxBlock);
    auto *block = static_cast<std::byte *>(std::malloc(capacity));
    if (block == nullptr)
        return ENOMEM;
    if (list->used != 0)
        std::memcpy(block, list->data, list->used);
    if (list->data != inline_data(list))
        *old_block = list->data;
    list->data = block;
    list->capacity = static_cast<uint32_t>(capacity);
    return 0;
}

void remove_pair(nvlist *list, nvpair *pair)
{
    free_children(pair);
    if (owns_children(pair->type))
        list->nchildren--;
    uint32_t size = pair->size;
    std::byte *start = reinterpret_cast<std::byte *>(pair);
    std::byte *end = start + size;
    std::memmove(start, end, static_cast<size_t>(list->data + list->used - end));
    list->used -= size;
}

// Appends one member whose value bytes are written by `fill` (which may read from memory
// inside this list: the old block outlives it). With the unique-name rule the earlier
// member of the same name goes after the new one is in place.
template <typename Fill>
int add_pair(nvlist_handle list, const char *name, data_type_t type, uint32_t count,
             size_t value_bytes, Fill &&fill)
{
    if (list == nullptr || name == nullptr)
        return EINVAL;
    std::string_view key(name);
    if (key.size() > std::numeric_limits<uint16_t>::max() || value_bytes > kMaxBlock)
        return EINVAL;
    size_t value_off = align_up(sizeof(nvpair) + key.size() + 1);
    size_t size = align_up(value_off + value_bytes);
    if (size > kMaxBlock)
        return EINVAL;

    size_t old_offset = SIZE_MAX;
    if (list->flags & NV_UNIQUE_NAME)
        for (nvpair *p = first_pair(list); p != nullptr; p = next_pair(list, p))
            if (name_is(p, key)) {
                old_offset = reinterpret_cast<std::byte *>(p) - list->data;
                break;
            }

    std::byte *old_block = nullptr;
    if (int err = reserve(list, size, &old_block); err != 0)
        return err;

    std::byte *at = list->data + list->used;
    auto *pair = reinterpret_cast<nvpair *>(at);
    std::memcpy(at + sizeof(nvpair), name, key.size());
    at[sizeof(nvpair) + key.size()] = std::byte{0};
    std::memset(at + sizeof(nvpair) + key.size() + 1, 0, size - sizeof(nvpair) - key.size() - 1);
    fill(at + value_off);
    *pair = nvpair{static_cast<uint32_t>(size), static_cast<uint16_t>(type),
                   static_cast<uint16_t>(key.size()), count, static_cast<uint32_t>(value_off)};
    list->used += static_cast<uint32_t>(size);
    if (owns_children(type))
        list->nchildren++;
    std::free(old_block);

    if (old_offset != SIZE_MAX)
        remove_pair(list, reinterpret_cast<nvpair *>(list->data + old_offset));
    return 0;
}

// Finds the first member called `name` of `type`: ENOENT when the name is absent, EINVAL
// when it exists only with other types.
int find(nvlist_handle list, const char *name, data_type_t type, const nvpair **found)
{
    if (list == nullptr || name == nullptr)
        return EINVAL;
    std::string_view key(name);
    int err = ENOENT;
    for (const nvpair *p = first_pair(list); p != nullptr; p = next_pair(list, p)) {
        if (!name_is(p, key))
            continue;
        if (p->type == type) {
            *found = p;
            return 0;
        }
        err = EINVAL;
    }
    return err;
}

int pair_of_type(const nvpair *pair, data_type_t type)
{
    return pair != nullptr && pair->type == type ? 0 : EINVAL;
}

// Copies `count` lists into `out`; on failure frees what it made.
int dup_lists(std::span<const nvlist_handle> sources, nvlist_handle *out)
{
    for (size_t i = 0; i < sources.size(); i++) {
        int err = sources[i] == nullptr ? EINVAL : nvlist_dup(sources[i], &out[i], 0);
        if (err != 0) {
            for (size_t j = 0; j < i; j++)
                nvlist_free(out[j]);
            return err;
        }
    }
    return 0;
}

int add_lists(nvlist_handle list, const char *name, data_type_t type,
              std::span<const nvlist_handle> values)
{
    if (list == nullptr || name == nullptr || (values.data() == nullptr && !values.empty()))
        return EINVAL;
    if (values.size() > (kMaxBlock / sizeof(nvlist_handle)))
        return EINVAL;
    // Copies are made first: a list may be added to itself, and a failed copy must leave
    // the list as it was.
    constexpr size_t kOnStack = 16;
    nvlist_handle stack_copies[kOnStack];
    nvlist_handle *copies = stack_copies;
    struct heap_free {
        void operator()(void *p) const { std::free(p); }
    };
    std::unique_ptr<nvlist_handle, heap_free> heap;
    if (values.size() > kOnStack) {
        heap.reset(static_cast<nvlist_handle *>(std::malloc(values.size() * sizeof(nvlist_handle))));
        if (!heap)
            return ENOMEM;
        copies = heap.get();
    }
    if (int err = dup_lists(values, copies); err != 0)
        return err;
    size_t bytes = values.size() * sizeof(nvlist_handle);
    int err = add_pair(list, name, type, static_cast<uint32_t>(values.size()), bytes,
                       [&](std::byte *dst) {
                           if (bytes != 0)
                               std::memcpy(dst, copies, bytes);
                       });
    if (err != 0)
        for (size_t i = 0; i < values.size(); i++)
            nvlist_free(copies[i]);
    return err;
}

}  // namespace

extern "C" {

int nvlist_alloc(nvlist_handle *listp, unsigned int nvflag, int)
{
    if (listp == nullptr || (nvflag & ~NV_UNIQUE_NAME) != 0)
        return EINVAL;
    nvlist *list = alloc_list(nvflag, kInitialCapacity);
    if (list == nullptr)
        return ENOMEM;
    *listp = list;
    return 0;
}

int nvlist_dup(nvlist_handle source, nvlist_handle *copyp, int)
{
    if (source == nullptr || copyp == nullptr)
        return EINVAL;
    nvlist *copy = alloc_list(source->flags, std::min(size_t{source->used} + kDupSlack, kMaxBlock));
    if (copy == nullptr)
        return ENOMEM;
    if (source->used != 0)
        std::memcpy(copy->data, source->data, source->used);
    copy->used = source->used;
    copy->nchildren = source->nchildren;

    if (copy->nchildren != 0) {
        // The copied handles still belong to the source: replace each by a copy of its own.
        // On a failure the handles not yet replaced are cleared, so freeing the partial copy
        // frees only what it made.
        int err = 0;
        for (nvpair *p = first_pair(copy); p != nullptr; p = next_pair(copy, p)) {
            if (!owns_children(p->type))
                continue;
            for (nvlist_handle &child : pair_children(p)) {
                if (err == 0)
                    err = nvlist_dup(child, &child, 0);
                if (err != 0)
                    child = nullptr;
            }
        }
        if (err != 0) {
            nvlist_free(copy);
            return err;
        }
    }
    *copyp = copy;
    return 0;
}

void nvlist_free(nvlist_handle list)
{
    if (list == nullptr)
        return;
    if (list->nchildren != 0)
        for (nvpair *p = first_pair(list); p != nullptr; p = next_pair(list, p))
            free_children(p);
    if (list->data != inline_data(list))
        std::free(list->data);
    std::free(list);
}

int nvlist_add_boolean(nvlist_handle list, const char *name)
{
    return add_pair(list, name, DATA_TYPE_BOOLEAN, 0, 0, [](std::byte *) {});
}

int nvlist_add_string(nvlist_handle list, const char *name, const char *value)
{
    if (value == nullptr)
        return EINVAL;
    size_t len = std::strlen(value);
    if (len >= kMaxBlock)
        return EINVAL;
    return add_pair(list, name, DATA_TYPE_STRING, static_cast<uint32_t>(len), len + 1,
                    [&](std::byte *dst) { std::memcpy(dst, value, len + 1); });
}

int nvlist_add_uint64(nvlist_handle list, const char *name, uint64_t value)
{
    return add_pair(list, name, DATA_TYPE_UINT64, 0, sizeof value,
                    [&](std::byte *dst) { std::memcpy(dst, &value, sizeof value); });
}

int nvlist_add_int64_array(nvlist_handle list, const char *name, const int64_t *values,
                           unsigned int count)
{
    if (values == nullptr && count != 0)
        return EINVAL;
    if (count > kMaxBlock / sizeof(int64_t))
        return EINVAL;
    size_t bytes = size_t{count} * sizeof(int64_t);
    return add_pair(list, name, DATA_TYPE_INT64_ARRAY, count, bytes, [&](std::byte *dst) {
        if (bytes != 0)
            std::memcpy(dst, values, bytes);
    });
}

int nvlist_add_nvlist(nvlist_handle list, const char *name, nvlist_handle value)
{
    if (value == nullptr)
        return EINVAL;
    return add_lists(list, name, DATA_TYPE_NVLIST, std::span<const nvlist_handle>(&value, 1));
}

int nvlist_add_nvlist_array(nvlist_handle list, const char *name, const nvlist_handle *values,
                            unsigned int count)
{
    if (values == nullptr && count != 0)
        return EINVAL;
    return add_lists(list, name, DATA_TYPE_NVLIST_ARRAY,
                     std::span<const nvlist_handle>(values, count));
}

int nvlist_remove_all(nvlist_handle list, const char *name)
{
    if (list == nullptr || name == nullptr)
        return EINVAL;
    std::string_view key(name);
    // A name lent by this list (nvpair_name) moves with the first removal: compare the later
    // members against a copy of it.
    std::string copy;
    const std::less<const void *> before;
    if (!before(name, list->data) && before(name, list->data + list->used)) {
        try {
            copy = key;
        } catch (const std::bad_alloc &) {
            return ENOMEM;
        }
        key = copy;
    }
    int err = ENOENT;
    nvpair *p = first_pair(list);
    while (p != nullptr) {
        if (!name_is(p, key)) {
            p = next_pair(list, p);
            continue;
        }
        size_t offset = reinterpret_cast<std::byte *>(p) - list->data;
        remove_pair(list, p);
        err = 0;
        // The following record now sits where the removed one was.
        p = offset < list->used ? reinterpret_cast<nvpair *>(list->data + offset) : nullptr;
    }
    return err;
}

int nvlist_exists(nvlist_handle list, const char *name)
{
    if (list == nullptr || name == nullptr)
        return 0;
    std::string_view key(name);
    for (const nvpair *p = first_pair(list); p != nullptr; p = next_pair(list, p))
        if (name_is(p, key))
            return 1;
    return 0;
}

int nvlist_lookup_boolean(nvlist_handle list, const char *name)
{
    const nvpair *pair;
    return find(list, name, DATA_TYPE_BOOLEAN, &pair);
}

int nvlist_lookup_string(nvlist_handle list, const char *name, const char **value)
{
    const nvpair *pair;
    if (value == nullptr)
        return EINVAL;
    int err = find(list, name, DATA_TYPE_STRING, &pair);
    return err != 0 ? err : nvpair_value_string(pair, value);
}

int nvlist_lookup_uint64(nvlist_handle list, const char *name, uint64_t *value)
{
    const nvpair *pair;
    if (value == nullptr)
        return EINVAL;
    int err = find(list, name, DATA_TYPE_UINT64, &pair);
    return err != 0 ? err : nvpair_value_uint64(pair, value);
}

int nvlist_lookup_int64_array(nvlist_handle list, const char *name, const int64_t **values,
                              unsigned int *count)
{
    const nvpair *pair;
    if (values == nullptr || count == nullptr)
        return EINVAL;
    int err = find(list, name, DATA_TYPE_INT64_ARRAY, &pair);
    return err != 0 ? err : nvpair_value_int64_array(pair, values, count);
}

int nvlist_lookup_nvlist(nvlist_handle list, const char *name, nvlist_handle *value)
{
    const nvpair *pair;
    if (value == nullptr)
        return EINVAL;
    int err = find(list, name, DATA_TYPE_NVLIST, &pair);
    return err != 0 ? err : nvpair_value_nvlist(pair, value);
}

int nvlist_lookup_nvlist_array(nvlist_handle list, const char *name, nvlist_handle **values,
                               uint32_t *count)
{
    const nvpair *pair;
    if (values == nullptr || count == nullptr)
        return EINVAL;
    int err = find(list, name, DATA_TYPE_NVLIST_ARRAY, &pair);
    return err != 0 ? err : nvpair_value_nvlist_array(pair, values, count);
}

nvpair_t *nvlist_next_nvpair(nvlist_handle list, const nvpair_t *previous)
{
    if (list == nullptr)
        return nullptr;
    return previous == nullptr ? first_pair(list) : next_pair(list, previous);
}

const char *nvpair_name(const nvpair_t *pair) { return pair == nullptr ? nullptr : pair_name(pair); }

data_type_t nvpair_type(const nvpair_t *pair)
{
    return pair == nullptr ? DATA_TYPE_UNKNOWN : static_cast<data_type_t>(pair->type);
}

int nvpair_value_string(const nvpair_t *pair, const char **value)
{
    if (value == nullptr || pair_of_type(pair, DATA_TYPE_STRING) != 0)
        return EINVAL;
    *value = reinterpret_cast<const char *>(pair_value(pair));
    return 0;
}

int nvpair_value_uint64(const nvpair_t *pair, uint64_t *value)
{
    if (value == nullptr || pair_of_type(pair, DATA_TYPE_UINT64) != 0)
        return EINVAL;
    std::memcpy(value, pair_value(pair), sizeof *value);
    return 0;
}

int nvpair_value_int64_array(const nvpair_t *pair, const int64_t **values, unsigned int *count)
{
    if (values == nullptr || count == nullptr || pair_of_type(pair, DATA_TYPE_INT64_ARRAY) != 0)
        return EINVAL;
    *values = reinterpret_cast<const int64_t *>(pair_value(pair));
    *count = pair->count;
    return 0;
}

int nvpair_value_nvlist(const nvpair_t *pair, nvlist_handle *value)
{
    if (value == nullptr || pair_of_type(pair, DATA_TYPE_NVLIST) != 0)
        return EINVAL;
    *value = pair_children(pair)[0];
    return 0;
}

int nvpair_value_nvlist_array(const nvpair_t *pair, nvlist_handle **values, uint32_t *count)
{
    if (values == nullptr || count == nullptr || pair_of_type(pair, DATA_TYPE_NVLIST_ARRAY) != 0)
        return EINVAL;
    *values = pair_children(pair).data();
    *count = pair->count;
    return 0;
}

}  // extern "C"
