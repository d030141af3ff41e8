#include "twfast/dataset.h"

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

// The engine's one process-wide cache. Every access holds dsMu.
std::mutex dsMu;
std::unordered_map<DatasetKey, std::shared_ptr<const Dataset>, KeyHash> dsCache;
std::uint64_t dsGenerated = 0;

}  // namespace

std::shared_ptr<const Dataset> makeDataset(const DatasetKey& key) noexcept {
    try {
        auto d = std::make_shared<Dataset>();
        d->mem = MappedBuffer::allocate(DatasetBytes);
        if (!d->mem) return nullptr;
        Aes128 aes;
        aesSetKey(aes, key.data());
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
    if (auto it = dsCache.find(key); it != dsCache.end()) return it->second;

    std::shared_ptr<const Dataset> d = makeDataset(key);
    if (!d) return nullptr;
    ++dsGenerated;
    try {
        if (dsCache.size() >= datasetCacheCapacity) dsCache.erase(dsCache.begin());
        dsCache.emplace(key, d);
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
