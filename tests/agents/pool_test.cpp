// pool_test.cpp: the pool library's handle: iteration, lent configurations, snapshot swaps.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "nv_build.h"
#include "tova_pool.h"

using nvb::Nv;

namespace {

// Owns one library handle for a test. libtova_init runs when the struct is built and libtova_fini
// when it leaves scope, so each test starts with its own empty pool list and releases it on every
// way out, including a failed ASSERT.
struct PoolHandle {
    libtova_handle_t *handle = libtova_init();
    ~PoolHandle() { libtova_fini(handle); }
};

// The lookup's return is not checked. guid starts at 0, and 0 is what the caller gets when the
// lookup writes nothing.
uint64_t guid_of(nvlist_handle config)
{
    uint64_t guid = 0;
    nvlist_lookup_uint64(config, "pool_guid", &guid);
    return guid;
}

// Collects guids in the order the iteration hands pools to record_pool. stop_after tells
// record_pool when to ask the iteration to end.
struct Visit {
    std::vector<uint64_t> guids;
    int stop_after = 0;  // 0: never stop
};

int record_pool(tovapool_handle_t *pool, void *data)
{
    auto *visit = static_cast<Visit *>(data);
    // previous starts as a non-null value, so the expectation below shows that tovapool_get_config
    // wrote null through it rather than leaving it alone.
    nvlist_handle previous = reinterpret_cast<nvlist_handle>(&visit);
    nvlist_handle config = tovapool_get_config(pool, &previous);
    EXPECT_EQ(previous, nullptr);
    // A pool whose configuration comes back null is recorded as guid 0.
    visit->guids.push_back(config == nullptr ? 0 : guid_of(config));
    // Every handle the iteration passes in is closed here, once its configuration has been read.
    tovapool_close(pool);
    // Returns 7 once the count reaches stop_after, and 0 otherwise. With stop_after 2, the second
    // pool returns 7, and the iteration must end there and pass the 7 back as its own result.
    return visit->stop_after != 0 && static_cast<int>(visit->guids.size()) == visit->stop_after ? 7 : 0;
}

TEST(PoolLibrary, IteratesEveryPoolInOrderAndStopsWhereTheCallbackSays)
{
    PoolHandle h;
    ASSERT_NE(h.handle, nullptr);
    Visit empty;
    EXPECT_EQ(tovapool_iter(h.handle, record_pool, &empty), 0);
    EXPECT_TRUE(empty.guids.empty());

    // Pools are added as 10, 20, 30. The full visit below expects that same order.
    for (uint64_t guid : {10, 20, 30})
        ASSERT_EQ(libtova_add_config(h.handle, nvb::pool(guid, nullptr).get()), 0);
    EXPECT_EQ(libtova_pool_count(h.handle), 3u);

    Visit all;
    EXPECT_EQ(tovapool_iter(h.handle, record_pool, &all), 0);
    EXPECT_EQ(all.guids, (std::vector<uint64_t>{10, 20, 30}));

    Visit two{{}, 2};
    EXPECT_EQ(tovapool_iter(h.handle, record_pool, &two), 7) << "the stopping callback's result";
    EXPECT_EQ(two.guids, (std::vector<uint64_t>{10, 20}));

    // A null handle or a null callback gives 0 without visiting anything, and a null handle counts
    // no pools.
    EXPECT_EQ(tovapool_iter(nullptr, record_pool, &all), 0);
    EXPECT_EQ(tovapool_iter(h.handle, nullptr, &all), 0);
    EXPECT_EQ(libtova_pool_count(nullptr), 0u);
}

TEST(PoolLibrary, ConfigurationsAreCopiesAndReplacementIsWhole)
{
    PoolHandle h;
    Nv config = nvb::pool(10, nullptr);
    ASSERT_EQ(libtova_add_config(h.handle, config.get()), 0);
    // The caller's list is changed and then freed after adding. The visit must still read 10, not
    // 99, because the library holds its own copy.
    nvlist_add_uint64(config.get(), "pool_guid", 99);  // the caller's list, changed afterwards
    config.reset();
    Visit seen;
    tovapool_iter(h.handle, record_pool, &seen);
    EXPECT_EQ(seen.guids, std::vector<uint64_t>{10});

    Nv a = nvb::pool(40, nullptr);
    Nv b = nvb::pool(50, nullptr);
    nvlist_handle both[] = {a.get(), b.get()};
    ASSERT_EQ(libtova_replace_configs(h.handle, both, 2), 0);
    Visit replaced;
    tovapool_iter(h.handle, record_pool, &replaced);
    EXPECT_EQ(replaced.guids, (std::vector<uint64_t>{40, 50}));

    // One null entry makes the whole replacement fail with EINVAL. The two pools from the earlier
    // replacement stay in place.
    nvlist_handle broken[] = {a.get(), nullptr};
    EXPECT_EQ(libtova_replace_configs(h.handle, broken, 2), EINVAL);
    EXPECT_EQ(libtova_pool_count(h.handle), 2u) << "a failed replacement keeps the old pools";
    EXPECT_EQ(libtova_replace_configs(h.handle, nullptr, 1), EINVAL);
    EXPECT_EQ(libtova_add_config(h.handle, nullptr), EINVAL);
    EXPECT_EQ(libtova_add_config(nullptr, a.get()), EINVAL);

    // Replacing with zero lists is accepted and empties the handle, and it must change the
    // generation. A rejected add publishes nothing, so the generation stays the same.
    uint64_t generation = libtova_generation(h.handle);
    ASSERT_EQ(libtova_replace_configs(h.handle, nullptr, 0), 0);
    EXPECT_EQ(libtova_pool_count(h.handle), 0u);
    EXPECT_NE(libtova_generation(h.handle), generation) << "a reader's index would go stale";
    generation = libtova_generation(h.handle);
    EXPECT_EQ(libtova_add_config(h.handle, nullptr), EINVAL);
    EXPECT_EQ(libtova_generation(h.handle), generation) << "nothing was published";
}

// A pool handle keeps its configuration alive across a reload (the ASan build
// sees a use after free otherwise).
TEST(PoolLibrary, AnOpenPoolOutlivesAReload)
{
    PoolHandle h;
    ASSERT_EQ(libtova_add_config(h.handle, nvb::pool(10, nullptr).get()), 0);
    // The callback keeps the first pool's handle and returns 1 without closing it. The handle
    // therefore stays open across the replacement that follows.
    struct Keep {
        tovapool_handle_t *pool = nullptr;
    } keep;
    tovapool_iter(
        h.handle,
        [](tovapool_handle_t *pool, void *data) {
            static_cast<Keep *>(data)->pool = pool;
            return 1;
        },
        &keep);
    ASSERT_NE(keep.pool, nullptr);
    ASSERT_EQ(libtova_replace_configs(h.handle, nullptr, 0), 0);
    // The replacement has already emptied the pool list, yet the still-open handle reads its
    // configuration with guid 10. Only then is it closed.
    EXPECT_EQ(guid_of(tovapool_get_config(keep.pool, nullptr)), 10u);
    tovapool_close(keep.pool);
    tovapool_close(nullptr);
    EXPECT_EQ(tovapool_get_config(nullptr, nullptr), nullptr);
}

// Readers iterate while a writer swaps generations: every iteration sees all
// pools of one generation, never a mixture or a freed list.
TEST(PoolLibraryThreaded, IterationSeesOneWholeSnapshotDuringReloads)
{
    PoolHandle h;
    constexpr int kPools = 4;
    // Generation gen yields guids gen*100+1 to gen*100+kPools. For example, gen 7 gives 701, 702,
    // 703, 704: consecutive within one generation and disjoint from every other.
    auto generation = [](uint64_t gen) {
        std::vector<Nv> configs;
        for (int p = 0; p < kPools; p++)
            configs.push_back(nvb::pool(gen * 100 + p + 1, nullptr));
        return configs;
    };
    auto publish = [&](uint64_t gen) {
        // configs is freed when publish returns, so readers can only see the library's copies.
        auto configs = generation(gen);
        std::vector<nvlist_handle> raw;
        for (auto &c : configs)
            raw.push_back(c.get());
        return libtova_replace_configs(h.handle, raw.data(), raw.size());
    };
    ASSERT_EQ(publish(1), 0);

    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&] {
            while (!done) {
                Visit seen;
                tovapool_iter(h.handle, record_pool, &seen);
                // After each generation that is a multiple of 3, a pool with guid 1 is added at
                // the end. Dropping it lets that view be checked like any other.
                if (seen.guids.size() == kPools + 1 && seen.guids.back() == 1)
                    seen.guids.pop_back();  // the pool added to this generation
                // Any other count, such as a missing pool or pools from two publications, is a
                // torn view.
                if (seen.guids.size() != kPools) {
                    torn++;
                    continue;
                }
                // Guids must climb by one from the first. Gen 5 reads 501 to 504, while a view
                // mixing 504 with 601 would count as torn.
                for (size_t i = 0; i < seen.guids.size(); i++)
                    if (seen.guids[i] != seen.guids[0] + i)
                        torn++;
            }
        });
    // Makes 298 replacements, with an add after every third, while three readers loop.
    for (uint64_t gen = 2; gen < 300; gen++) {
        ASSERT_EQ(publish(gen), 0);
        if (gen % 3 == 0) {
            ASSERT_EQ(libtova_add_config(h.handle, nvb::pool(1, nullptr).get()), 0) << "added, then replaced again";
        }
    }
    // The last publication happens before done is set. Readers finish their current pass and are
    // joined before torn is checked.
    ASSERT_EQ(publish(1000), 0);
    done = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
