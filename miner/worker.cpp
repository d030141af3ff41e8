#include "miner/worker.h"

#include "common/hex.h"
#include "miner/logger.h"
#include "miner/node.h"
#include "miner/state.h"
#include "miner/submit.h"
#include "twfast/share.h"
#include "twfast/tidewarp.h"

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace qel {

namespace {

constexpr std::uint64_t counterMask = (std::uint64_t{1} << 40) - 1;
constexpr std::int64_t lookEvery = 32;  // hashes between looks at `current`
constexpr auto idleSleep = std::chrono::seconds(1);

std::uint64_t wallClockNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// What one worker keeps from stretch to stretch.
struct workerState {
    std::uint64_t id = 0;
    std::unique_ptr<twfast::VM> vm;
    std::string vmSeed;
    std::array<std::uint8_t, twfast::HeaderLen> header{};
    // Failures that repeat every second for as long as they last are logged once, when
    // they begin; each flag is cleared by the next success.
    bool datasetFailed = false;  // the last hash could not get its dataset
    bool vmFailed = false;       // the last VM could not be built
    bool stretchFailed = false;  // the last stretch ended in a thrown failure
    std::atomic<std::uint64_t>* hashes = nullptr;  // this worker's own hash counter
};

// One stretch over the newest record: returns when the worker must read `current` again.
void mineStretch(workerState& st) {
    std::shared_ptr<const work> w = current.load();
    if (!w) {
        std::this_thread::sleep_for(idleSleep);
        return;
    }

    // The VM follows the seed text, byte for byte: two texts that differ only in letter
    // case rebuild it although they spell the same bytes.
    if (!st.vm || w->Seed != st.vmSeed) {
        st.vm.reset();  // give the old scratchpad back before taking a new one
        std::vector<std::uint8_t> seed = decodeHexLenient(w->Seed);
        st.vm = twfast::NewVM(twfast::DeriveParams(seed));
        if (!st.vm) {
            if (!st.vmFailed) logf("worker {}: not enough memory for a proof-of-work VM - retrying", st.id);
            st.vmFailed = true;
            std::this_thread::sleep_for(idleSleep);
            return;
        }
        st.vmFailed = false;
        st.vmSeed = w->Seed;
    }

    if (!decodeHexStrict(w->Header, st.header)) {
        std::this_thread::sleep_for(idleSleep);
        return;
    }
    const std::vector<std::uint8_t> target = decodeHexLenient(w->Target);

    // Nonce: extranonce in bits 48-63, worker number in bits 40-47, counter in bits 0-39.
    const std::uint64_t base = (w->Extranonce & 0xFFFF) << 48 | (st.id & 0xFF) << 40;
    std::uint64_t ctr = wallClockNanos() & counterMask;

    for (std::int64_t i = 0;; ++i, ++ctr) {
        const std::uint64_t nonce = base | (ctr & counterMask);
        twfast::SetNonce(st.header, nonce);
        const twfast::Digest hash = st.vm->Hash(st.header, w->Height);
        if (hash == twfast::FailedDigest) [[unlikely]] {
            // The 64 MiB dataset that this height needs could not be allocated: no hash
            // was computed. Try again in a second, saying so once.
            if (!st.datasetFailed) logf("worker {}: not enough memory for the proof-of-work dataset - retrying", st.id);
            st.datasetFailed = true;
            std::this_thread::sleep_for(idleSleep);
            return;
        }
        st.datasetFailed = false;
        st.stretchFailed = false;
        hashCount.fetch_add(1, std::memory_order_relaxed);
        st.hashes->fetch_add(1, std::memory_order_relaxed);

        if (twfast::MeetsTarget(hash, target)) {
            submit(w->ID, nonce, w->Height);
            (void)fetchWork();
            return;
        }
        // A record counts as newer by identity, even when its fields equal the old ones.
        if (i % lookEvery == 0 && current.load().get() != w.get()) return;
    }
}

}  // namespace

void mineThread(std::uint64_t id) {
    const std::atomic<bool> never{false};
    for (;;) mineUntil(id, never);
}

void mineUntil(std::uint64_t id, const std::atomic<bool>& stop) {
    workerState st;
    st.id = id;
    st.hashes = &workerHashCounter(id);
    while (!stop.load()) {
        // Nothing may escape the thread: a failure (memory, most likely) costs this
        // stretch and a second, never the process. It is said once until a hash succeeds.
        try {
            mineStretch(st);
        } catch (const std::exception& e) {
            if (!st.stretchFailed) {
                logOr("worker: out of memory - retrying", [&] { return fmt::format("worker {}: {} - retrying", id, e.what()); });
            }
            st.stretchFailed = true;
            st.vm.reset();
            std::this_thread::sleep_for(idleSleep);
        } catch (...) {
            if (!st.stretchFailed) logParts({"worker: unknown failure - retrying"});
            st.stretchFailed = true;
            st.vm.reset();
            std::this_thread::sleep_for(idleSleep);
        }
    }
}

void launchWorkers(std::int64_t threads) {
    for (std::int64_t i = 0; i < threads; ++i) {
        const auto id = static_cast<std::uint64_t>(i);
        // The system may refuse a thread, or the memory to start one: the others go on.
        try {
            std::thread(mineThread, id).detach();
        } catch (const std::exception& e) {
            logOr("a worker could not be started: out of memory",
                  [&] { return fmt::format("worker {} could not be started: {}", id, e.what()); });
        } catch (...) {
            logParts({"a worker could not be started: unknown failure"});
        }
    }
}

}  // namespace qel
