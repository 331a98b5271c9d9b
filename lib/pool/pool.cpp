// pool.cpp: the pool library's handle, an atomically swapped snapshot of pool configurations.
//
// Readers copy the snapshot pointer under `ptr_lock` (held for that copy only)
// and work on a snapshot that nobody changes any more; every pool handle they
// get keeps its snapshot alive until tovapool_close.  Writers build a whole new
// snapshot outside `ptr_lock`, serialised among themselves by `write_lock`, and
// publish it with one pointer swap, so a reload never disturbs a lookup.
#include "tova_pool.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

namespace {

struct NvlistFree {
    void operator()(nvlist *list) const { nvlist_free(list); }
};
using Config = std::shared_ptr<nvlist>;

struct Snapshot {
    // Shared between snapshots: a configuration is never changed once added.
    std::vector<Config> configs;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

int copy_config(nvlist_handle source, Config &out)
{
    if (source == nullptr)
        return EINVAL;
    nvlist_handle copy = nullptr;
    if (int err = nvlist_dup(source, &copy, 0); err != 0)
        return err;
    try {
        out = Config(copy, NvlistFree{});
    } catch (const std::bad_alloc &) {
        return ENOMEM;  // the shared_ptr constructor has freed `copy` already
    }
    return 0;
}

}  // namespace

struct libtova_handle {
    std::mutex ptr_lock;
    std::mutex write_lock;
    SnapshotPtr snapshot = std::make_shared<const Snapshot>();
    std::atomic<uint64_t> generation{1};

    SnapshotPtr current()
    {
        std::lock_guard guard(ptr_lock);
        return snapshot;
    }

    void publish(SnapshotPtr next)
    {
        std::lock_guard guard(ptr_lock);
        snapshot.swap(next);
        generation.fetch_add(1, std::memory_order_release);
        // `next` now holds the old snapshot; it is released after the unlock.
    }
};

struct tovapool_handle {
    SnapshotPtr snapshot;
    nvlist_handle config;
};

extern "C" {

libtova_handle_t *libtova_init(void)
{
    try {
        return std::make_unique<libtova_handle>().release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void libtova_fini(libtova_handle_t *handle)
{
    std::unique_ptr<libtova_handle> owned(handle);
}

int libtova_add_config(libtova_handle_t *handle, nvlist_handle config)
{
    if (handle == nullptr)
        return EINVAL;
    Config copy;
    if (int err = copy_config(config, copy); err != 0)
        return err;
    try {
        std::lock_guard writer(handle->write_lock);
        auto next = std::make_shared<Snapshot>(*handle->current());
        next->configs.push_back(std::move(copy));
        handle->publish(std::move(next));
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

int libtova_replace_configs(libtova_handle_t *handle, const nvlist_handle *configs, size_t count)
{
    if (handle == nullptr || (configs == nullptr && count != 0))
        return EINVAL;
    try {
        auto next = std::make_shared<Snapshot>();
        next->configs.reserve(count);
        for (nvlist_handle config : std::span(configs, count)) {
            Config copy;
            if (int err = copy_config(config, copy); err != 0)
                return err;  // the handle keeps its old snapshot
            next->configs.push_back(std::move(copy));
        }
        std::lock_guard writer(handle->write_lock);
        handle->publish(std::move(next));
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

size_t libtova_pool_count(libtova_handle_t *handle)
{
    return handle == nullptr ? 0 : handle->current()->configs.size();
}

uint64_t libtova_generation(libtova_handle_t *handle)
{
    return handle == nullptr ? 0 : handle->generation.load(std::memory_order_acquire);
}

int tovapool_iter(libtova_handle_t *handle, tovapool_iter_f callback, void *data)
{
    if (handle == nullptr || callback == nullptr)
        return 0;
    SnapshotPtr snapshot = handle->current();
    for (const Config &config : snapshot->configs) {
        std::unique_ptr<tovapool_handle> pool;
        try {
            pool = std::make_unique<tovapool_handle>(tovapool_handle{snapshot, config.get()});
        } catch (const std::bad_alloc &) {
            return 0;
        }
        // The callback owns the pool handle from here and closes it.
        if (int result = callback(pool.release(), data); result != 0)
            return result;
    }
    return 0;
}

nvlist_handle tovapool_get_config(tovapool_handle_t *pool, nvlist_handle *previous)
{
    // Configurations never change inside a snapshot, so there is no older one to report.
    if (previous != nullptr)
        *previous = nullptr;
    return pool == nullptr ? nullptr : pool->config;
}

void tovapool_close(tovapool_handle_t *pool)
{
    std::unique_ptr<tovapool_handle> owned(pool);
}

}  // extern "C"
