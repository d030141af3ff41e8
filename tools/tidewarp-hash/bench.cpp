#include "bench.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "common/hex.h"
#include "info.h"
#include "text.h"
#include "twfast/sha256.h"
#include "twfast/share.h"
#include "twfast/tidewarp.h"

namespace twhash {

namespace {

using steady = std::chrono::steady_clock;

// Runs body(t) on `threads` threads and waits for all of them.
template <typename Body>
void onThreads(unsigned threads, Body body) {
    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(body, t);
    } catch (const std::system_error& e) {
        for (auto& th : pool) th.join();
        fail(exitFailed, std::string("cannot start the bench threads: ") + e.what());
    }
    for (auto& th : pool) th.join();
}

}  // namespace

std::vector<std::uint8_t> benchSeed() {
    std::vector<std::uint8_t> seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    return seed;
}

std::array<std::uint8_t, twfast::HeaderLen> benchHeader(std::uint64_t nonce) {
    std::array<std::uint8_t, twfast::HeaderLen> header{};
    for (std::size_t i = 0; i < twfast::NonceOffset; ++i) header[i] = static_cast<std::uint8_t>(i);
    twfast::SetNonce(header, nonce);
    return header;
}

int runBench(const benchOptions& o) {
    const engineVariant v = currentEngineVariant(o.vm);
    std::printf("bench: height %llu, %u thread%s, %g s, aes path %s, executor %s\n",
                static_cast<unsigned long long>(o.height), o.threads, o.threads == 1 ? "" : "s", o.seconds,
                v.aesPath.c_str(), v.executor.c_str());
    std::fflush(stdout);

    const auto params = twfast::DeriveParams(benchSeed());
    std::vector<std::unique_ptr<twfast::VM>> vms(o.threads);
    for (auto& vm : vms) {
        vm = twfast::NewVM(params, o.vm);
        if (!vm) fail(exitFailed, "out of memory for the bench VMs");
    }

    // Checksum: the fixed nonces shared out over the threads, each digest kept in its place.
    std::vector<twfast::Digest> digests(benchChecksumNonces);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    onThreads(o.threads, [&](unsigned t) {
        for (std::uint64_t n = next.fetch_add(1); n < benchChecksumNonces; n = next.fetch_add(1)) {
            const auto header = benchHeader(n);
            digests[n] = vms[t]->Hash(header, o.height);
            if (digests[n] == twfast::FailedDigest) failed.store(true);
        }
    });
    if (failed.load()) fail(exitFailed, "out of memory for the dataset");
    std::vector<std::uint8_t> all;
    all.reserve(digests.size() * 32);
    for (const auto& d : digests) all.insert(all.end(), d.begin(), d.end());
    std::printf("checksum: %s (%llu digests)\n", qel::encodeHex(twfast::sha256(all)).c_str(),
                static_cast<unsigned long long>(benchChecksumNonces));
    std::fflush(stdout);

    // Timed part: every thread hashes nonces of its own until told to stop; every hash
    // done between the start and the last thread's end is counted.
    std::vector<std::uint64_t> counts(o.threads, 0);
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false}, stop{false};
    steady::time_point start;
    onThreads(o.threads, [&](unsigned t) {
        auto header = benchHeader(0);
        std::uint64_t nonce = std::uint64_t{1} << 63 | std::uint64_t{t} << 40;
        if (ready.fetch_add(1) + 1 == o.threads) {
            // The last thread to arrive starts the clock for everyone.
            start = steady::now();
            go.store(true);
        }
        while (!go.load()) std::this_thread::yield();
        std::uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            twfast::SetNonce(header, nonce++);
            if (vms[t]->Hash(header, o.height) == twfast::FailedDigest) {
                failed.store(true);
                break;
            }
            ++n;
            if (t == 0 && steady::now() - start >= std::chrono::duration<double>(o.seconds)) stop.store(true);
        }
        counts[t] = n;
    });
    const double elapsed = std::chrono::duration<double>(steady::now() - start).count();
    if (failed.load()) fail(exitFailed, "out of memory for the dataset");
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    const double rate = static_cast<double>(total) / elapsed;
    std::printf("hashrate: %.1f H/s (%llu hashes in %.2f s, %.1f H/s per thread)\n", rate,
                static_cast<unsigned long long>(total), elapsed, rate / o.threads);
    return 0;
}

}  // namespace twhash
