// Hashes in flight: every digest a flight returns is the one a fresh VM gives for the same
// nonce, in nonce order across calls of any size, at any width, in both orders, on every
// executor; a new
// begin drops what was under way; VMs that cannot fly together are refused.
#include <gtest/gtest.h>

#include <random>

#include "support.h"
#include "twfast/cpu.h"
#include "twfast/testing.h"

namespace {

using namespace twfast;

std::array<std::uint8_t, HeaderLen> randomHeader(std::mt19937_64& rng) {
    std::array<std::uint8_t, HeaderLen> h;
    for (auto& b : h) b = static_cast<std::uint8_t>(rng());
    return h;
}

std::vector<std::unique_ptr<VM>> makeVMs(const std::shared_ptr<const Params>& params, std::size_t n,
                                         const VMOptions& opts = {}) {
    std::vector<std::unique_ptr<VM>> vms;
    for (std::size_t i = 0; i < n; ++i) vms.push_back(NewVM(params, opts));
    return vms;
}

std::vector<VM*> pointers(const std::vector<std::unique_ptr<VM>>& owned, std::size_t n) {
    std::vector<VM*> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(owned[i].get());
    return out;
}

Digest single(VM& vm, std::array<std::uint8_t, HeaderLen> header, std::uint64_t nonce, std::uint64_t height) {
    SetNonce(header, nonce);
    return vm.Hash(header, height);
}

TEST(Flight, DigestsAreThoseOfSingleHashesInNonceOrder) {
    std::mt19937_64 rng(20261216);
    // Calls of uneven sizes, so that hashes stay under way from one call to the next.
    const std::size_t calls[] = {1, 5, 2, 9, 3};
    auto params = DeriveParams(twtest::unhex("c0ffee"));
    // The reference reads the stored dataset and fills its scratchpad.
    auto reference = NewVM(params, twtest::withModes({}, {DatasetMode::Stored, ScratchMode::Filled}));
    for (const Executor e : AvailableExecutors())
        for (const twtest::Modes& m : twtest::everyMode()) {
            VMOptions opts = twtest::withModes({}, m);
            opts.Executor = e;
            auto owned = makeVMs(params, 12, opts);
            for (const auto& [width, order] :
                 {std::pair{std::size_t{1}, FlightOrder::Staggered}, std::pair{std::size_t{3}, FlightOrder::Staggered},
                  std::pair{std::size_t{12}, FlightOrder::Staggered}, std::pair{std::size_t{3}, FlightOrder::Together},
                  std::pair{std::size_t{12}, FlightOrder::Together}}) {
                for (const std::uint64_t height : {std::uint64_t{239}, std::uint64_t{300}}) {
                    const auto header = randomHeader(rng);
                    // A counter three short of its mask's end: the run wraps within the mask.
                    const NonceRun run{0xABCD000000000000ULL, 0xFFFFFFFFFDULL, 0xFFFFFFFFFFULL};
                    Flight flight;
                    ASSERT_TRUE(FlightBegin(flight, pointers(owned, width), header, height, run, order));
                    std::uint64_t counter = run.Counter;
                    for (const std::size_t n : calls) {
                        std::vector<Hashed> out(n);
                        FlightRun(flight, out);
                        for (const Hashed& h : out) {
                            const std::uint64_t nonce = run.Base | (counter++ & run.Mask);
                            ASSERT_EQ(h.Nonce, nonce) << ExecutorName(e) << " width " << width;
                            EXPECT_EQ(twtest::hex(h.Digest), twtest::hex(single(*reference, header, nonce, height)))
                                << ExecutorName(e) << " " << twtest::modesName(m) << " " << FlightOrderName(order)
                                << " width " << width << " height " << height << " nonce " << twtest::hex64(nonce);
                        }
                    }
                }
            }
        }
}

TEST(Flight, EveryAesPathFillsInSlicesAsAWholeFillDoes) {
    // The staggered order makes each fill in slices; every path's wide loop must pick up
    // where the last slice stopped, the program stream too.
    std::mt19937_64 rng(11);
    const auto header = randomHeader(rng);
    for (const AesPath path : AvailableAesPaths())
        for (const twtest::Modes& m : twtest::everyMode()) {
            VMOptions opts = twtest::withModes(twtest::onPath(path), m);
            auto params = DeriveParams(twtest::unhex("c0ffee"));
            auto owned = makeVMs(params, 3, opts);
            auto reference = NewVM(params, opts);
            Flight flight;
            ASSERT_TRUE(FlightBegin(flight, pointers(owned, 3), header, 300, {0, 7, ~0ULL}));
            std::vector<Hashed> out(4);
            FlightRun(flight, out);
            for (std::size_t k = 0; k < out.size(); ++k)
                EXPECT_EQ(out[k].Digest, single(*reference, header, 7 + k, 300))
                    << AesPathName(path) << " " << twtest::modesName(m) << " hash " << k;
        }
}

TEST(Flight, ANewBeginDropsWhatWasUnderWay) {
    std::mt19937_64 rng(7);
    auto params = DeriveParams(twtest::unhex("51454c2d65703031"));
    auto owned = makeVMs(params, 4);
    auto reference = NewVM(params);
    const auto first = randomHeader(rng), second = randomHeader(rng);
    Flight flight;
    ASSERT_TRUE(FlightBegin(flight, pointers(owned, 4), first, 300, {0, 100, ~0ULL}));
    std::vector<Hashed> out(2);
    FlightRun(flight, out);
    // Another header, fewer VMs, a counter that goes back, the other order: the flight
    // starts over there.
    ASSERT_TRUE(FlightBegin(flight, pointers(owned, 3), second, 300, {0, 50, ~0ULL}, FlightOrder::Together));
    out.assign(5, {});
    FlightRun(flight, out);
    for (std::size_t k = 0; k < out.size(); ++k) {
        EXPECT_EQ(out[k].Nonce, 50 + k);
        EXPECT_EQ(out[k].Digest, single(*reference, second, 50 + k, 300)) << k;
    }
}

TEST(Flight, RefusesVMsThatCannotFlyTogether) {
    auto params = DeriveParams(twtest::unhex("c0ffee"));
    auto owned = makeVMs(params, 2);
    auto other = NewVM(DeriveParams(twtest::unhex("51454c2d65703031")));
    const std::array<std::uint8_t, HeaderLen> header{};
    Flight flight;
    const std::vector<VM*> none, repeated = {owned[0].get(), owned[0].get()}, mixed = {owned[0].get(), other.get()};
    EXPECT_FALSE(FlightBegin(flight, none, header, 300, {}));
    EXPECT_FALSE(FlightBegin(flight, repeated, header, 300, {}));
    EXPECT_FALSE(FlightBegin(flight, mixed, header, 300, {}));
    const std::vector<std::uint8_t> shortHeader(HeaderLen - 1);
    EXPECT_FALSE(FlightBegin(flight, pointers(owned, 2), shortHeader, 300, {}));
    EXPECT_TRUE(FlightBegin(flight, pointers(owned, 2), header, 300, {}));
}

}  // namespace
