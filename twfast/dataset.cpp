#include "twfast/dataset.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>

#include "twfast/aes.h"
#include "twfast/bytes.h"

namespace twfast {

namespace {

using DatasetKey = std::array<std::uint8_t, 16>;

struct KeyHash {
    std::size_t operator()(const DatasetKey& k) const noexcept {
        // Keys are digest bytes, so any eight of them hash well.
        return static_cast<std::size_t>(load64le(k.data()) ^ load64le(k.data() + 8));
    }
};

struct CacheEntry {
    std::shared_ptr<const Dataset> dataset;
    std::uint64_t lastUse = 0;  // value of dsUses at the latest lookup that found it
};

// The engine's one process-wide cache. Every access holds dsMu.
std::mutex dsMu;
std::unordered_map<DatasetKey, CacheEntry, KeyHash> dsCache;
std::uint64_t dsGenerated = 0;
std::uint64_t dsUses = 0;

// Drops the least recently asked for dataset that no one but the cache holds, which frees
// its memory at once; false when every cached dataset is held elsewhere. The caller holds
// dsMu. A count of one cannot rise meanwhile, since only a lookup under dsMu hands out a
// cached dataset; a count that falls to one meanwhile only leaves that dataset for later.
bool dropUnheldDataset() {
    auto victim = dsCache.end();
    for (auto it = dsCache.begin(); it != dsCache.end(); ++it) {
        if (it->second.dataset.use_count() != 1) continue;
        if (victim == dsCache.end() || it->second.lastUse < victim->second.lastUse) victim = it;
    }
    if (victim == dsCache.end()) return false;
    dsCache.erase(victim);
    return true;
}

}  // namespace

std::shared_ptr<const Dataset> makeDataset(const DatasetKey& key, AesPath path) noexcept {
    try {
        auto d = std::make_shared<Dataset>();
        d->mem = MappedBuffer::allocate(DatasetBytes);
        if (!d->mem) return nullptr;
        Aes128 aes;
        if (!aesSetKey(aes, key.data(), path)) return nullptr;
        aesFillCounter(aes, static_cast<std::uint64_t*>(d->mem.data()), datasetWords, 0);
        return d;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<const Dataset> getDataset(DatasetKey key) noexcept {
    // The lock is held across the lookup, the generation and the insertion: callers for
    // the same key wait for the one generation and then share its array.
    std::lock_guard<std::mutex> lock(dsMu);
    ++dsUses;
    if (auto it = dsCache.find(key); it != dsCache.end()) {
        it->second.lastUse = dsUses;
        return it->second.dataset;
    }

    std::shared_ptr<const Dataset> d = makeDataset(key);
    // Out of memory: the datasets that only the cache holds go, the least recently asked
    // for first, until the new one fits. Without this a few seed changes under a memory
    // limit would fill the cache with datasets nobody reads and starve every worker.
    while (!d && dropUnheldDataset()) d = makeDataset(key);
    if (!d) return nullptr;
    ++dsGenerated;
    try {
        // A full cache drops the dataset that was asked for least recently: a node that
        // alternates between a few seeds keeps finding them, and a seed gone for good
        // does not hold 64 MiB for the rest of the run.
        if (dsCache.size() >= datasetCacheCapacity) {
            dsCache.erase(std::min_element(dsCache.begin(), dsCache.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            }));
        }
        dsCache.emplace(key, CacheEntry{d, dsUses});
    } catch (const std::bad_alloc&) {
        // No room for the map node: hand the dataset out uncached.
    }
    return d;
}

DatasetCacheStats datasetCacheStats() {
    std::lock_guard<std::mutex> lock(dsMu);
    return {dsCache.size(), dsGenerated};
}

bool datasetCached(const DatasetKey& key) {
    std::lock_guard<std::mutex> lock(dsMu);
    return dsCache.count(key) != 0;
}

}  // namespace twfast
