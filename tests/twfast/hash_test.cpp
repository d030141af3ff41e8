// Hash as a whole: the height decides the dataset, a used VM agrees with a fresh one,
// and the float environment of the calling thread does not leak into the digest.
#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <random>

#include "support.h"
#include "twfast/cpu.h"
#include "twfast/dataset.h"
#include "twfast/hash.h"
#include "twfast/sha256.h"
#include "twfast/testing.h"

namespace {

using namespace twfast;

// One known-answer case from the shared vector file: the header bytes, the height they are hashed
// at, and the expected digest as the hex text that twtest::hex output is compared with.
struct Vector {
    std::vector<std::uint8_t> header;
    std::uint64_t height;
    std::string digest;
};

// Keeps, in file order, each entry of tidewarp.json that has a "digest" and whose "seed" text
// equals seed exactly, so "c0ffee" never picks up a longer seed that starts with it. The height is
// stored as a JSON string and parsed with std::stoull; an entry whose height were a JSON number
// would make get<std::string> throw. A seed with no entries gives an empty vector, which each
// caller checks before use.
std::vector<Vector> vectorsFor(const std::string& seed) {
    std::vector<Vector> out;
    for (const auto& v : twtest::loadJson("tidewarp.json"))
        if (v.contains("digest") && v["seed"] == seed)
            out.push_back({twtest::unhex(v["header"]), std::stoull(v["height"].get<std::string>()), v["digest"]});
    return out;
}

TEST(Hash, HeightDecidesTheDatasetNotItsPresence) {
    const auto vecs = vectorsFor("c0ffee");
    // If several vectors share a height, the loop keeps the last one; only one case on each side
    // of the dataset threshold is needed.
    const Vector* at239 = nullptr;
    const Vector* at240 = nullptr;
    for (const auto& v : vecs) {
        if (v.height == 239) at239 = &v;
        if (v.height == 240) at240 = &v;
    }
    ASSERT_TRUE(at239 && at240);
    // The VM is built with the stored-dataset options, yet the checks below expect it to hold no
    // dataset until a hash at height 240 or more asks for one.
    auto vm = NewVM(DeriveParams(twtest::unhex("c0ffee")), twtest::storedDataset());
    ASSERT_TRUE(vm);
    EXPECT_EQ(twtest::hex(vm->Hash(at239->header, 239)), at239->digest);
    // Building the VM and hashing at 239 must both leave core(*vm).dataset empty, so the dataset
    // is made lazily on the first hash that needs it.
    EXPECT_FALSE(core(*vm).dataset) << "a height below 240 must not load the dataset";
    EXPECT_EQ(twtest::hex(vm->Hash(at240->header, 240)), at240->digest);
    ASSERT_TRUE(core(*vm).dataset);
    // The raw pointer is kept only for an identity check; the VM still owns the dataset.
    const auto* held = core(*vm).dataset.get();
    // With a dataset already held, a hash below 240 must still give the digest that a VM without
    // one gives, so the height picks the path.
    EXPECT_EQ(twtest::hex(vm->Hash(at239->header, 239)), at239->digest) << "held dataset mixed in below 240";
    EXPECT_EQ(core(*vm).dataset.get(), held) << "a call below 240 keeps the dataset";

    // Its words computed, a VM gives the same digests and never holds a dataset.
    VMOptions computed;
    // In computed mode each dataset word is worked out when needed; at height 240 the digest must
    // still equal the stored-dataset digest.
    computed.Dataset = DatasetMode::Computed;
    auto light = NewVM(DeriveParams(twtest::unhex("c0ffee")), computed);
    ASSERT_TRUE(light);
    EXPECT_EQ(twtest::hex(light->Hash(at240->header, 240)), at240->digest);
    EXPECT_FALSE(core(*light).dataset);
}

// One long-lived VM per seed against the fixed digests; a digest that depends on what the VM
// hashed before would fail here.
TEST(Hash, UsedVMAgreesWithFreshOnes) {
    // One VM hashes every vector of its seed in a scrambled order, twice over, mixing
    // both kinds of height; each digest must equal a fresh VM's.
    for (const std::string seed :
         {"3f1c0a9d5e7b2846c0ffee11d00dfeed0123456789abcdef8899aabbccddeeff", "51454c2d65703031"}) {
        const auto vecs = vectorsFor(seed);
        // Three or more vectors are needed for the scrambled order to differ from file order.
        ASSERT_GE(vecs.size(), 3u);
        auto vm = NewVM(DeriveParams(twtest::unhex(seed)));
        ASSERT_TRUE(vm);
        for (int round = 0; round < 2; ++round)
            for (std::size_t k = 0; k < vecs.size(); ++k) {
                // The index (k*2 + round) mod n walks the even slots, then the odd ones: for n =
                // 5, round 0 visits 0, 2, 4, 1, 3 and round 1 visits 1, 3, 0, 2, 4, so each vector
                // follows a different neighbour than in file order.
                const Vector& v = vecs[(k * 2 + round) % vecs.size()];
                EXPECT_EQ(twtest::hex(vm->Hash(v.header, v.height)), v.digest) << seed << " height " << v.height;
            }
    }
}

TEST(Hash, BatchesGiveTheDigestsOfSingleHashes) {
    // VMs of one record hashing side by side give what each gives alone, at both kinds of
    // height, through each executor, timed or not; VMs of different records, or one VM
    // twice, hash one after the other.
    const std::string seedHex = "c0ffee";
    auto params = DeriveParams(twtest::unhex(seedHex));
    std::vector<std::vector<std::uint8_t>> headers;
    for (int i = 0; i < 5; ++i) {
        // Headers alternate between 124 bytes (even i) and 94 bytes (odd i), each filled with the
        // byte i, and the first byte is set to 0xA0 + i so no two lanes share a header; batches of
        // two or five mix both lengths.
        std::vector<std::uint8_t> h(124 - 30 * (i % 2), static_cast<std::uint8_t>(i));
        h[0] = static_cast<std::uint8_t>(0xA0 + i);
        headers.push_back(h);
    }
    for (const Executor e : AvailableExecutors()) {
        VMOptions opts;
        opts.Executor = e;
        opts.Dataset = DatasetMode::Stored;
        std::vector<std::unique_ptr<VM>> owned;
        // Five VMs of one parameter record serve as lanes; a batch of n uses the first n of them
        // with the first n headers.
        for (int i = 0; i < 5; ++i) owned.push_back(NewVM(params, opts));
        auto other = NewVM(DeriveParams(twtest::unhex("51454c2d65703031")), opts);
        // 239 lies below the dataset height, 240 is the first height at it, and 1000000 is far
        // above it.
        for (const std::uint64_t height : {std::uint64_t{239}, std::uint64_t{240}, std::uint64_t{1000000}}) {
            for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
                std::vector<VM*> vms;
                std::vector<std::span<const std::uint8_t>> hs;
                for (std::size_t i = 0; i < n; ++i) {
                    vms.push_back(owned[i].get());
                    hs.emplace_back(headers[i]);
                }
                std::vector<Digest> got(n), timed(n);
                // HashBatch fills got[i] from vms[i] and hs[i]; got must already hold n entries.
                HashBatch(vms, hs, height, got);
                // The benchmark's timed batch runs the lanes side by side at every height.
                BatchPhases phases;
                hashBatchTimed(vms, hs, height, timed, phases);
                // phases.hashes counts the lanes the timed batch hashed, so it must equal n.
                EXPECT_EQ(phases.hashes, n);
                for (std::size_t i = 0; i < n; ++i) {
                    // Each reference digest comes from a brand-new VM with default options, so
                    // nothing left behind by the batch can reach it.
                    auto fresh = NewVM(params);
                    const Digest want = fresh->Hash(headers[i], height);
                    EXPECT_EQ(twtest::hex(got[i]), twtest::hex(want))
                        << ExecutorName(e) << " height " << height << " batch of " << n << " lane " << i;
                    EXPECT_EQ(twtest::hex(timed[i]), twtest::hex(want))
                        << ExecutorName(e) << " height " << height << " timed batch of " << n << " lane " << i;
                }
            }
            // Different records and a repeated VM.
            std::vector<VM*> mixed = {owned[0].get(), other.get(), owned[0].get()};
            // Lanes 0 and 2 share owned[0] and lane 1 comes from another seed; each lane must
            // still give a fresh VM's digest for its own header.
            std::vector<std::span<const std::uint8_t>> hs = {headers[0], headers[1], headers[2]};
            std::vector<Digest> got(3);
            HashBatch(mixed, hs, height, got);
            EXPECT_EQ(got[0], NewVM(params)->Hash(headers[0], height));
            EXPECT_EQ(got[1], NewVM(DeriveParams(twtest::unhex("51454c2d65703031")))->Hash(headers[1], height));
            EXPECT_EQ(got[2], NewVM(params)->Hash(headers[2], height));
        }
    }
}

TEST(Hash, FullBatchesOverRandomSeedsGiveTheDigestsOfSingleHashes) {
    // The widest batch, over random seeds, headers and heights on both sides of the
    // dataset height, through each executor and mode, against single hashes of a VM that
    // reads the stored dataset and fills its scratchpad.
    std::mt19937_64 rng(20261215);
    for (const Executor e : AvailableExecutors())
        for (const twtest::Modes& m : twtest::everyMode()) {
            VMOptions opts = twtest::withModes({}, m);
            opts.Executor = e;
            // Seeds are 1 to 16 random bytes.
            std::vector<std::uint8_t> seed(1 + rng() % 16);
            for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
            auto params = DeriveParams(seed);
            std::vector<std::unique_ptr<VM>> owned;
            std::vector<VM*> vms;
            // MaxBatch VMs of one record fill the widest batch that HashBatch is given here.
            for (std::size_t i = 0; i < MaxBatch; ++i) {
                owned.push_back(NewVM(params, opts));
                vms.push_back(owned.back().get());
            }
            // The reference keeps the batch's AES path but always reads the stored dataset and
            // fills its whole scratchpad, so every mode is checked against that one configuration.
            auto single =
                NewVM(params, twtest::withModes(twtest::onPath(opts.Aes), {DatasetMode::Stored, ScratchMode::Filled}));
            // Heights 239 and 240, plus one drawn from [240, 1000239].
            for (const std::uint64_t height : {std::uint64_t{239}, std::uint64_t{240}, 240 + rng() % 1000000}) {
                std::vector<std::vector<std::uint8_t>> headers(MaxBatch, std::vector<std::uint8_t>(124));
                for (auto& h : headers)
                    for (auto& b : h) b = static_cast<std::uint8_t>(rng());
                // The spans view the header vectors, which must stay alive through the batch call.
                std::vector<std::span<const std::uint8_t>> hs(headers.begin(), headers.end());
                std::vector<Digest> got(MaxBatch);
                HashBatch(vms, hs, height, got);
                for (std::size_t i = 0; i < MaxBatch; ++i)
                    EXPECT_EQ(got[i], single->Hash(headers[i], height))
                        << ExecutorName(e) << " " << twtest::modesName(m) << " seed " << twtest::hex(seed) << " height "
                        << height << " lane " << i;
            }
        }
}

TEST(Hash, OnDemandAHashMakesOnlyTheBlocksItTouches) {
    // Every executor: the digest of a filled scratchpad, with a small fraction of the
    // blocks made.
    const auto params = DeriveParams(twtest::unhex("c0ffee"));
    std::vector<std::uint8_t> header(124, 0x5A);
    for (const Executor e : AvailableExecutors()) {
        // Both VMs compute their dataset words; a makes scratchpad blocks on demand, b fills every
        // block, and otherwise they match.
        VMOptions lazy = twtest::withModes({}, {DatasetMode::Computed, ScratchMode::OnDemand});
        lazy.Executor = e;
        VMOptions full = twtest::withModes({}, {DatasetMode::Computed, ScratchMode::Filled});
        full.Executor = e;
        auto a = NewVM(params, lazy), b = NewVM(params, full);
        ASSERT_TRUE(a && b);
        for (const std::uint64_t height : {std::uint64_t{100}, std::uint64_t{300}}) {
            // The first header byte takes the height's low byte (100, or 300 mod 256 = 44), so the
            // two hashes use different headers.
            header[0] = static_cast<std::uint8_t>(height);
            EXPECT_EQ(a->Hash(header, height), b->Hash(header, height)) << ExecutorName(e) << " height " << height;
            const VMCore& c = core(*a);
            std::size_t made = 0;
            // touchedMem packs one bit per scratch block, 64 to a word: block 130 is bit 2 of word
            // 2. The sum counts the blocks that were made.
            for (std::size_t blk = 0; blk < scratchBlocks; ++blk) made += (c.touchedMem[blk / 64] >> (blk % 64)) & 1;
            // The count must exceed 100 and stay below a quarter of scratchBlocks.
            EXPECT_GT(made, 100u) << ExecutorName(e);
            EXPECT_LT(made, scratchBlocks / 4) << ExecutorName(e) << ": a hash touches a few percent of its blocks";
        }
    }
}

TEST(Hash, ComputedDatasetBuildsNoDataset) {
    // The count of generated datasets is read before the VM exists, and it must not change.
    const std::uint64_t before = datasetCacheStats().generated;
    VMOptions o;
    o.Dataset = DatasetMode::Computed;
    std::vector<std::uint8_t> seed = {0xD5, 0x7A, 0x5E, 0x70};  // a seed no other test uses
    auto vm = NewVM(DeriveParams(seed), o);
    ASSERT_TRUE(vm);
    // The hash must succeed, not return FailedDigest.
    EXPECT_NE(vm->Hash(std::vector<std::uint8_t>(124, 1), 300), FailedDigest);
    EXPECT_FALSE(core(*vm).dataset);
    // The cache must hold no dataset under this seed's key, which is why the seed is one that no
    // other test builds.
    EXPECT_FALSE(datasetCached(core(*vm).params->DatasetKey));
    EXPECT_EQ(datasetCacheStats().generated, before);
}

TEST(Hash, EmptyHeaderSeedDigestIsTheTagAlone) {
    const std::string tag = "tw-seed|";
    // The expected value is SHA-256 of the eight bytes of the tag and nothing else.
    const Digest want = sha256({reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()});
    EXPECT_EQ(seedDigest({}), want);
}

// The calling thread's float control register, and the bits of it that set flush-to-zero
// (and, on x86, denormals-are-zero) and round toward zero.
#if defined(__x86_64__) || defined(__i386__)
#define TW_FLOAT_CONTROL 1
// On x86 the control register is MXCSR, read and written through the SSE intrinsics; its 32 bits
// are widened to fit the shared 64-bit interface.
std::uint64_t readControl() { return _mm_getcsr(); }
void writeControl(std::uint64_t v) { _mm_setcsr(static_cast<unsigned>(v)); }
// In MXCSR, 0x8000 is flush-to-zero, 0x0040 is denormals-are-zero, and 0x6000 sets both
// rounding-control bits, which selects round toward zero.
constexpr std::uint64_t flushAndTruncate = 0x8000 | 0x0040 | 0x6000;
#elif defined(__aarch64__)
#define TW_FLOAT_CONTROL 1
std::uint64_t readControl() {
    std::uint64_t v;
    // AArch64 reads FPCR with mrs; the msr write carries a memory clobber, so the compiler cannot
    // move memory accesses across the mode change.
    __asm__ volatile("mrs %0, fpcr" : "=r"(v));
    return v;
}
void writeControl(std::uint64_t v) { __asm__ volatile("msr fpcr, %0" : : "r"(v) : "memory"); }
// In FPCR, bit 24 is FZ and bits 22-23 are RMode; the value 3 there means round toward zero.
constexpr std::uint64_t flushAndTruncate = (1u << 24) | (3u << 22);
#elif defined(__arm__) && defined(__ARM_FP)
#define TW_FLOAT_CONTROL 1
std::uint64_t readControl() {
    std::uint32_t v;
    // 32-bit ARM uses FPSCR, whose FZ and RMode fields sit at the same bits 24 and 22-23.
    __asm__ volatile("vmrs %0, fpscr" : "=r"(v));
    return v;
}
void writeControl(std::uint64_t v) {
    __asm__ volatile("vmsr fpscr, %0" : : "r"(static_cast<std::uint32_t>(v)) : "memory");
}
constexpr std::uint64_t flushAndTruncate = (1u << 24) | (3u << 22);
#endif

TEST(Hash, FlushToZeroOnTheCallingThreadDoesNotChangeTheDigest) {
#ifndef TW_FLOAT_CONTROL
    GTEST_SKIP() << "the engine does not know this processor's float control register";
#else
    // The trace hash keeps subnormals only when they are not flushed; run it with
    // flush-to-zero and round-toward-zero set on this thread.
    const auto vecs = vectorsFor("3f1c0a9d5e7b2846c0ffee11d00dfeed0123456789abcdef8899aabbccddeeff");
    auto vm = NewVM(DeriveParams(twtest::unhex("3f1c0a9d5e7b2846c0ffee11d00dfeed0123456789abcdef8899aabbccddeeff")));
    ASSERT_TRUE(vm);
    const std::uint64_t saved = readControl();
    // hostile keeps every other bit of the caller's register and adds the flush and
    // round-toward-zero bits.
    const std::uint64_t hostile = saved | flushAndTruncate;
    writeControl(hostile);
    // If the processor drops any of these bits, the run shows nothing, so the test stops here.
    ASSERT_EQ(readControl(), hostile) << "this processor keeps the flush and rounding bits";
    std::vector<std::string> got;
    for (const auto& v : vecs) got.push_back(twtest::hex(vm->Hash(v.header, v.height)));
    // Read before restoring: the register must still equal hostile after the hashes, so any mode
    // the engine switches to must be put back.
    const std::uint64_t after = readControl();
    // The caller's own setting comes back before the remaining checks.
    writeControl(saved);
    EXPECT_EQ(after, hostile) << "the caller's float environment is restored";
    ASSERT_FALSE(vecs.empty());
    // got[i] was hashed from vecs[i], so the two lists line up by index.
    for (std::size_t i = 0; i < vecs.size(); ++i) EXPECT_EQ(got[i], vecs[i].digest) << "height " << vecs[i].height;
#endif
}

}  // namespace

namespace {

TEST(Hash, FoldVariantsAgree) {
    // The words come from a fixed linear congruential sequence with a fixed start, so the input is
    // the same on every run.
    std::vector<std::uint64_t> w(twfast::scratchWords);
    std::uint64_t x = 0x243F6A8885A308D3ULL;
    for (auto& v : w) v = x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    std::array<std::uint64_t, 8> want{}, got{};
    // The reference fold XORs word m + j into slot j for each group of eight, giving want[j] =
    // w[j] ^ w[8 + j] ^ w[16 + j] ^ …; the loop reads w[m + 7] for each m, so it relies on
    // scratchWords being a multiple of eight.
    for (std::size_t m = 0; m < w.size(); m += 8)
        for (int j = 0; j < 8; ++j) want[j] ^= w[m + j];
    // got is not cleared between calls, so each fold routine must overwrite all eight outputs; one
    // that XORed into them would turn want into zeros at the next check.
    twfast::foldGeneric(w.data(), w.size(), got.data());
    EXPECT_EQ(got, want);
    twfast::foldWords(w.data(), w.size(), got.data());
    EXPECT_EQ(got, want);
#if defined(__x86_64__) || defined(__i386__)
    // The AVX2 and AVX-512 routines run only when cpuFeatures reports the extension, since their
    // instructions would fault on a processor without it.
    if (twfast::cpuFeatures().avx2) {
        twfast::foldAvx2(w.data(), w.size(), got.data());
        EXPECT_EQ(got, want);
        // 24 words are three groups of eight, so the expected result is the XOR of those three
        // alone.
        twfast::foldAvx2(w.data(), 24, got.data());  // a length that leaves a tail
        std::array<std::uint64_t, 8> short24{};
        for (std::size_t m = 0; m < 24; m += 8)
            for (int j = 0; j < 8; ++j) short24[j] ^= w[m + j];
        EXPECT_EQ(got, short24);
    }
    if (twfast::cpuFeatures().avx512f) {
        twfast::foldAvx512(w.data(), w.size(), got.data());
        EXPECT_EQ(got, want);
        // 40 words are five groups of eight, checked the same way against short40.
        twfast::foldAvx512(w.data(), 40, got.data());
        std::array<std::uint64_t, 8> short40{};
        for (std::size_t m = 0; m < 40; m += 8)
            for (int j = 0; j < 8; ++j) short40[j] ^= w[m + j];
        EXPECT_EQ(got, short40);
    }
#endif
}

}  // namespace
