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
