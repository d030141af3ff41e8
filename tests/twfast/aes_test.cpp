// AES-128 on every path the processor runs: single blocks, counter fills with and
// without a tail, and chained streams, against OpenSSL's reference implementation.
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include <algorithm>
#include <cstring>

#include "support.h"
#include "twfast/aes.h"
#include "twfast/bytes.h"
#include "twfast/tidewarp.h"

namespace {

using namespace twfast;

// Encrypts one block with OpenSSL's AES-128 key schedule (key and input both 16 bytes), giving the
// expected output that every path is compared against.
std::array<std::uint8_t, 16> referenceEncrypt(const std::uint8_t* key, const std::uint8_t* in) {
    AES_KEY k;
    AES_set_encrypt_key(key, 128, &k);
    std::array<std::uint8_t, 16> out;
    AES_encrypt(in, out.data(), &k);
    return out;
}

// Each TEST_P below runs once per path in AvailableAesPaths(), so paths the processor cannot run
// are never keyed here.
class AesPaths : public ::testing::TestWithParam<AesPath> {};

TEST_P(AesPaths, SingleBlockFips197) {
    const auto key = twtest::unhex("000102030405060708090a0b0c0d0e0f");
    auto block = twtest::unhex("00112233445566778899aabbccddeeff");
    Aes128 c;
    ASSERT_TRUE(aesSetKey(c, key.data(), GetParam()));
    // A successful aesSetKey records the path it keyed in c.path, so the checks below exercise
    // that path and no fallback.
    EXPECT_EQ(c.path, GetParam());
    aesEncryptBlock(c, block.data());
    EXPECT_EQ(twtest::hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST_P(AesPaths, CounterFillWithTails) {
    const auto key = twtest::unhex("2b7e151628aed2a6abf7158809cf4f3c");
    Aes128 c;
    ASSERT_TRUE(aesSetKey(c, key.data(), GetParam()));
    const std::uint64_t high = 0x0123456789ABCDEFULL;
    // Word counts are even, two 64-bit words per block; 66, 130 and 1026 are two past a power of
    // two and 94 is 30 past one, so each leaves a tail beyond a round count.
    for (std::size_t words : {2u, 30u, 64u, 66u, 94u, 130u, 1026u}) {
        // The extra word, preset to 0xA5 bytes, catches any write past `words`.
        std::vector<std::uint64_t> out(words + 1, 0xA5A5A5A5A5A5A5A5ULL);
        aesFillCounter(c, out.data(), words, high);
        // Words i and i+1 come from encrypting LE64(i) then LE64(high): the counter is the word
        // index, so words 4 and 5 use counter 4.
        for (std::size_t i = 0; i < words; i += 2) {
            std::uint8_t in[16];
            store64le(in, i);
            store64le(in + 8, high);
            const auto want = referenceEncrypt(key.data(), in);
            ASSERT_EQ(out[i], load64le(want.data())) << words << " words, word " << i;
            ASSERT_EQ(out[i + 1], load64le(want.data() + 8)) << words << " words, word " << i + 1;
        }
        EXPECT_EQ(out[words], 0xA5A5A5A5A5A5A5A5ULL) << "wrote past " << words << " words";
    }
}

TEST_P(AesPaths, ChainCarriesNoIncrementIntoTheHighHalf) {
    const auto key = twtest::unhex("000102030405060708090a0b0c0d0e0f");
    // An input whose encryption has all-0xFF low bytes: the next input is zero there.
    std::uint8_t target[16];
    std::memset(target, 0xFF, 8);
    for (int i = 8; i < 16; ++i) target[i] = static_cast<std::uint8_t>(i);
    AES_KEY dk;
    AES_set_decrypt_key(key.data(), 128, &dk);
    std::uint8_t block[16];
    AES_decrypt(target, block, &dk);

    Aes128 c;
    ASSERT_TRUE(aesSetKey(c, key.data(), GetParam()));
    std::uint8_t out[48];
    // aesChain updates `block` in place to the next input, so the second call continues the chain
    // from where the first stopped.
    aesChain(c, block, out, 1);  // in two pieces, as genProgram may ask
    aesChain(c, block, out + 16, 2);
    EXPECT_EQ(std::memcmp(out, target, 16), 0);
    // The wrapped low half is zero and the high half is the previous output's high half, showing
    // that no carry crosses into bytes 8..15.
    std::uint8_t next[16] = {};
    std::memcpy(next + 8, target + 8, 8);
    EXPECT_EQ(twtest::hex(std::span(out + 16, 16)), twtest::hex(referenceEncrypt(key.data(), next)));
    std::memcpy(next, out + 16, 16);
    // After an ordinary block the next input is that output with only its low 64 bits incremented.
    store64le(next, load64le(out + 16) + 1);
    EXPECT_EQ(twtest::hex(std::span(out + 32, 16)), twtest::hex(referenceEncrypt(key.data(), next)));
    // `block` holds the input that would come next.
    std::uint8_t after[16];
    std::memcpy(after, out + 32, 16);
    store64le(after, load64le(out + 32) + 1);
    EXPECT_EQ(std::memcmp(block, after, 16), 0);
}

// A range fill must match the whole fill word for word, fold eight lanes, and advance the chained
// job exactly as aesChain does.
TEST_P(AesPaths, FillRangesAndTheStreamAlongside) {
    // Any range of a fill writes what the whole fill writes there, folds what it wrote,
    // and makes the chained stream it is given exactly as aesChain would.
    const auto key = twtest::unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto key2 = twtest::unhex("000102030405060708090a0b0c0d0e0f");
    Aes128 c, chainCipher;
    ASSERT_TRUE(aesSetKey(c, key.data(), GetParam()));
    ASSERT_TRUE(aesSetKey(chainCipher, key2.data(), GetParam()));
    const std::uint64_t high = 0x0123456789ABCDEFULL;
    constexpr std::size_t words = 4096;
    std::vector<std::uint64_t> whole(words);
    std::uint64_t wholeFold[8];
    aesFillCounter(c, whole.data(), words, high, wholeFold);
    struct Range {
        std::size_t from, to, chainBlocks;
    };
    for (const Range r : {Range{0, words, 0}, Range{0, words, 5}, Range{2, 130, 3}, Range{64, 64 + 192, 40},
                          Range{6, 10, 2}, Range{128, 4000, 384}, Range{4094, 4096, 1}}) {
        std::vector<std::uint64_t> out(words + 1, 0xA5A5A5A5A5A5A5A5ULL);
        std::uint64_t fold[8] = {}, want[8] = {};
        // Lane j is the XOR of the range's words whose index is j mod 8; range 6..10 folds word 8
        // into lane 0 and word 9 into lane 1.
        for (std::size_t i = r.from; i < r.to; ++i) want[i & 7] ^= whole[i];
        std::uint8_t block[16], blockRef[16];
        for (int i = 0; i < 16; ++i) block[i] = blockRef[i] = static_cast<std::uint8_t>(0xF0 + i);
        // The 16 bytes of 0xEE past the last chained block act as a guard against overruns.
        std::vector<std::uint8_t> stream(16 * r.chainBlocks + 16, 0xEE), streamRef(16 * r.chainBlocks);
        AesChainJob job{&chainCipher, block, stream.data(), r.chainBlocks};
        // The fill may advance the job while it runs; aesFinishChain then completes any blocks
        // still left.
        aesFillRange(c, out.data(), r.from, r.to, high, fold, &job);
        aesFinishChain(job);
        for (std::size_t i = 0; i <= words; ++i) {
            // Words outside [from, to) must keep the sentinel, including the extra word at index
            // `words`.
            const std::uint64_t expect = i >= r.from && i < r.to ? whole[i] : 0xA5A5A5A5A5A5A5A5ULL;
            ASSERT_EQ(out[i], expect) << "range " << r.from << ".." << r.to << ", word " << i;
        }
        for (int j = 0; j < 8; ++j) EXPECT_EQ(fold[j], want[j]) << "range " << r.from << ".." << r.to << ", lane " << j;
        aesChain(chainCipher, blockRef, streamRef.data(), r.chainBlocks);
        // When the job is done, it has no blocks left and its output pointer sits just past the
        // stream.
        EXPECT_EQ(job.blocks, 0u);
        EXPECT_EQ(job.out, stream.data() + 16 * r.chainBlocks);
        EXPECT_TRUE(std::equal(streamRef.begin(), streamRef.end(), stream.begin())) << r.chainBlocks << " blocks";
        EXPECT_EQ(stream[16 * r.chainBlocks], 0xEE) << "wrote past the stream";
        EXPECT_EQ(std::memcmp(block, blockRef, 16), 0) << "the next input";
    }
}

INSTANTIATE_TEST_SUITE_P(Aes, AesPaths, ::testing::ValuesIn(AvailableAesPaths()),
                         [](const auto& info) { return twtest::pathName(info.param); });

TEST(AesDispatch, PathsNamesAndTheBestOne) {
    const auto paths = AvailableAesPaths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), AesPath::Portable);
    // The last listed path is also the one BestAesPath() returns and the one a default VMOptions
    // selects.
    EXPECT_EQ(BestAesPath(), paths.back());  // the best path is the default
    EXPECT_EQ(VMOptions{}.Aes, paths.back());
    auto vm = NewVM(DeriveParams({}));
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->Options().Aes, paths.back()) << "a VM keeps the options it was built with";
    // For each known path, support must match being listed; an unsupported path keys nothing,
    // leaves c.path Portable, and NewVM refuses it.
    for (AesPath p : AllAesPaths) {
        const bool listed = std::find(paths.begin(), paths.end(), p) != paths.end();
        EXPECT_EQ(aesPathSupported(p), listed) << AesPathName(p);
        if (listed) continue;
        // A path the processor cannot run keys nothing, and makes no VM.
        Aes128 c;
        EXPECT_FALSE(aesSetKey(c, twtest::unhex("000102030405060708090a0b0c0d0e0f").data(), p));
        EXPECT_EQ(c.path, AesPath::Portable);
        EXPECT_FALSE(NewVM(DeriveParams({}), twtest::onPath(p))) << AesPathName(p);
    }
    // Every runnable path's name maps back to that same path, while an unknown name maps to
    // nothing.
    for (AesPath p : paths) EXPECT_EQ(AesPathFromName(AesPathName(p)), p);
    EXPECT_FALSE(AesPathFromName("fast"));
}

}  // namespace
