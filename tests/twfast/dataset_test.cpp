// The dataset and its process-wide cache.
#include <gtest/gtest.h>
#include <sys/resource.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "sanitizers.h"
#include "support.h"
#include "threads.h"
#include "twfast/bytes.h"
#include "twfast/dataset.h"
#include "twfast/testing.h"

namespace {

using namespace twfast;
using Key = std::array<std::uint8_t, 16>;

// Keys that no other test uses: a tag byte, then a counter.
Key testKey(std::uint8_t tag, std::uint32_t n) {
    Key k{};
    k[0] = 0xD5;
    k[1] = tag;
    std::memcpy(&k[2], &n, sizeof n);
    return k;
}

bool sameContents(const Dataset& a, const Dataset& b) { return std::memcmp(a.words(), b.words(), DatasetBytes) == 0; }

TEST(Dataset, EveryAesPathGivesTheSameWords) {
    const Key key = testKey(1, 0);
    std::shared_ptr<const Dataset> reference;
    reference = makeDataset(key, AesPath::Portable);
    ASSERT_TRUE(reference);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(reference->words()) % 64, 0u);

    // Words 2j, 2j+1 are the encryption of LE64(2j) followed by eight zero bytes.
    AES_KEY k;
    AES_set_encrypt_key(key.data(), 128, &k);
    for (std::uint64_t i :
         {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{4194302}, std::uint64_t{datasetWords - 2}}) {
        std::uint8_t in[16] = {}, out[16];
        store64le(in, i);
        AES_encrypt(in, out, &k);
        EXPECT_EQ(reference->words()[i], load64le(out)) << "word " << i;
        EXPECT_EQ(reference->words()[i + 1], load64le(out + 8)) << "word " << i + 1;
    }

    for (AesPath path : AvailableAesPaths()) {
        if (path == AesPath::Portable) continue;
        const auto d = makeDataset(key, path);
        ASSERT_TRUE(d);
        EXPECT_TRUE(sameContents(*d, *reference)) << AesPathName(path);
    }
}

THREADED_TEST(DatasetCache, ManyThreadsShareOneGeneration) {
    const Key key = testKey(2, 0);
    const std::uint64_t before = datasetCacheStats().generated;
    constexpr int threads = 8;
    std::vector<std::shared_ptr<const Dataset>> got(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            got[t] = getDataset(key);
        });
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t) {
        ASSERT_TRUE(got[t]);
        EXPECT_EQ(got[t].get(), got[0].get()) << "thread " << t;
    }
    EXPECT_EQ(datasetCacheStats().generated, before + 1);
    EXPECT_EQ(getDataset(key).get(), got[0].get());  // a later call generates nothing
    EXPECT_EQ(datasetCacheStats().generated, before + 1);
}

THREADED_TEST(DatasetCache, EvictionKeepsFourAndLeavesHoldersIntact) {
    // Five VMs, each attaching the dataset of a new key: the cache keeps four, and a VM
    // whose dataset was dropped from it still hashes with that array, unchanged.
    const std::vector<std::uint8_t> header = {1, 2, 3, 4};
    struct Holder {
        Key key;
        std::unique_ptr<VM> vm;
        const Dataset* held;
        Digest digest;
    };
    std::vector<Holder> holders;
    for (std::uint32_t n = 0; n < 5; ++n) {
        auto p = std::make_shared<Params>(*DeriveParams(twtest::unhex("c0ffee")));
        p->DatasetKey = testKey(3, n);
        Holder h{p->DatasetKey, NewVM(p, twtest::storedDataset()), nullptr, {}};
        ASSERT_TRUE(h.vm);
        const auto entriesBefore = datasetCacheStats().entries;
        h.digest = h.vm->Hash(header, 240);
        ASSERT_NE(h.digest, FailedDigest);
        h.held = core(*h.vm).dataset.get();
        EXPECT_EQ(datasetCacheStats().entries, std::min<std::size_t>(entriesBefore + 1, 4)) << "key " << n;
        EXPECT_TRUE(datasetCached(h.key));
        holders.push_back(std::move(h));
    }
    EXPECT_EQ(datasetCacheStats().entries, 4u);

    int evicted = 0;
    for (auto& h : holders) {
        if (datasetCached(h.key)) continue;
        ++evicted;
        EXPECT_EQ(core(*h.vm).dataset.get(), h.held);
        EXPECT_EQ(h.vm->Hash(header, 240), h.digest);
        // Asking again for its key makes a new array with the same words.
        const auto again = getDataset(h.key);
        ASSERT_TRUE(again);
        EXPECT_NE(again.get(), h.held);
        EXPECT_TRUE(sameContents(*again, *core(*h.vm).dataset));
        break;
    }
    EXPECT_GE(evicted, 1);
}

THREADED_TEST(DatasetCache, DropsTheLeastRecentlyAskedFor) {
    std::vector<Key> keys;
    for (std::uint32_t n = 0; n < 5; ++n) keys.push_back(testKey(4, n));
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(getDataset(keys[n]));
    ASSERT_TRUE(getDataset(keys[0]));  // asked for again: now the most recent
    ASSERT_TRUE(getDataset(keys[4]));
    EXPECT_TRUE(datasetCached(keys[0]));
    EXPECT_FALSE(datasetCached(keys[1]));
    for (int n = 2; n < 5; ++n) EXPECT_TRUE(datasetCached(keys[n])) << n;
}

std::size_t addressSpaceInUse() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0;
    in >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

#if TOV_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Exit codes of the child below: 0 when every step behaved.
int outOfMemoryScenario() {
    auto vm = NewVM(DeriveParams(twtest::unhex("0badc0de")), twtest::storedDataset());
    if (!vm) return 10;
    const auto header = twtest::unhex("00112233");
    if (datasetCached(core(*vm).params->DatasetKey)) return 11;

    rlimit saved;
    getrlimit(RLIMIT_AS, &saved);
    rlimit tight = saved;
    // The datasets earlier tests left in the cache are held by no one, so they would be
    // dropped to make room: the limit leaves none even once they are gone.
    tight.rlim_cur = addressSpaceInUse() - datasetCacheStats().entries * DatasetBytes + (1u << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0) return 12;
    // Neither a VM nor a dataset fits: both fail softly.
    if (NewVM(DeriveParams(twtest::unhex("0badc0de")), twtest::storedDataset())) return 13;
    if (vm->Hash(header, 240) != FailedDigest) return 14;
    if (core(*vm).dataset || datasetCached(core(*vm).params->DatasetKey)) return 15;
    const Digest low = vm->Hash(header, 239);  // below the dataset height nothing is missing
    if (low == FailedDigest) return 16;

    setrlimit(RLIMIT_AS, &saved);
    const Digest d = vm->Hash(header, 240);  // tries again, and now succeeds
    if (d == FailedDigest || !core(*vm).dataset) return 17;
    auto fresh = NewVM(DeriveParams(twtest::unhex("0badc0de")), twtest::storedDataset());
    if (!fresh || fresh->Hash(header, 240) != d || fresh->Hash(header, 239) != low) return 18;
    return 0;
}

THREADED_TEST(DatasetCache, OutOfMemoryFailsSoftlyAndRetries) {
    if (sanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizers";
    EXPECT_EXIT(std::exit(outOfMemoryScenario()), ::testing::ExitedWithCode(0), "");
}

// Exit codes of the child below: 0 when every step behaved. Under a limit that leaves room
// for two datasets beside one that a VM holds, a run of new keys (a node changing its seed
// again and again) must go on getting datasets: those no one holds make room, and the held
// one stays intact and cached.
int seedChurnScenario() {
    const Key heldKey = testKey(5, 0);
    const auto held = getDataset(heldKey);
    if (!held) return 20;
    const std::uint64_t probes[] = {0, 1, 4194303, datasetWords - 1};
    std::uint64_t before[std::size(probes)];
    for (std::size_t i = 0; i < std::size(probes); ++i) before[i] = held->words()[probes[i]];

    rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    const std::size_t unheld = datasetCacheStats().entries - 1;
    limit.rlim_cur = addressSpaceInUse() - unheld * DatasetBytes + 5 * DatasetBytes / 2;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 21;

    for (std::uint32_t n = 1; n <= 8; ++n) {
        const auto d = getDataset(testKey(5, n));
        if (!d) return 30 + static_cast<int>(n);
        if (!datasetCached(testKey(5, n))) return 40 + static_cast<int>(n);
    }
    for (std::size_t i = 0; i < std::size(probes); ++i)
        if (held->words()[probes[i]] != before[i]) return 22;
    if (!datasetCached(heldKey) || getDataset(heldKey) != held) return 23;
    return 0;
}

TEST(DatasetCache, UnderAMemoryLimitDatasetsNoOneHoldsMakeRoomForNewSeeds) {
    if (sanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizers";
    EXPECT_EXIT(std::exit(seedChurnScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
