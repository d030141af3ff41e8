/*
 * Checks two share helpers on hand-worked cases. MeetsTarget reads the hash and the target as
 * big-endian unsigned numbers of any length and accepts a hash that is at most the target.
 * SetNonce writes a 64-bit nonce little-endian into the header's last eight bytes.
 */
#include "twfast/share.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MeetsTarget, ComparesBigEndianNumbersOfAnyLength) {
    Bytes hash(32, 0x00);
    hash[31] = 0x05;
    Bytes allF(32, 0xff);
    struct Case {
        Bytes hash, target;
        bool want;
    };
    Bytes h1(32, 0x11);
    Bytes longTarget(33, 0x00);
    longTarget[0] = 0x01;  // more than 32 bytes with a non-zero first byte
    Bytes longZeroLead(40, 0x00);
    longZeroLead[39] = 0x05;  // leading zero bytes do not count
    // Here hash is 5, so target 0x0100 (256) passes and 0x04 fails. The 33-byte target is at least
    // 2^256, above every 32-byte hash. The 40-byte target with leading zeros is 5, which h1
    // exceeds.
    const Case cases[] = {
        {hash, {}, false},         // no bytes is zero
        {Bytes(32, 0), {}, true},  // only the all-zero hash meets a zero target
        {hash, {0x05}, true},      // equal qualifies
        {hash, {0x04}, false},     {hash, {0x01, 0x00}, true},  {h1, allF, true},
        {allF, allF, true},        {allF, longTarget, true},    {hash, longZeroLead, true},
        {h1, longZeroLead, false}, {h1, Bytes(32, 0x11), true}, {h1, Bytes(32, 0x10), false},
    };
    int n = 0;
    for (const auto& c : cases) EXPECT_EQ(twfast::MeetsTarget(c.hash, c.target), c.want) << "case " << n++;
}

TEST(SetNonce, PutsTheNonceLeastSignificantByteFirstAtTheEnd) {
    std::array<std::uint8_t, twfast::HeaderLen> header{};
    header.fill(0xAA);
    twfast::SetNonce(header, 0x0102030405060708);
    for (std::size_t i = 0; i < twfast::NonceOffset; ++i) ASSERT_EQ(header[i], 0xAA) << i;
    const std::array<std::uint8_t, 8> want{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(header[twfast::NonceOffset + k], want[k]) << k;
    EXPECT_EQ(twfast::NonceOffset + 8, twfast::HeaderLen);
}

}  // namespace
