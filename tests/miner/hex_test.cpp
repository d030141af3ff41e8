#include "miner/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HexLenient, KeepsTheBytesBeforeTheFirstFault) {
    struct Case {
        std::string text;
        Bytes want;
    };
    const Case cases[] = {
        {"", {}},
        {"00ff", {0x00, 0xff}},
        {"AbCd", {0xab, 0xcd}},
        {"abc", {0xab}},            // a lone last digit gives no byte
        {"ab zz cd", {0xab}},       // stops at the first pair holding a non-digit
        {"abgz", {0xab}},
        {"g0ab", {}},
        {"0x12", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::decodeHexLenient(c.text), c.want) << c.text;
}

TEST(HexStrict, RejectsAnyFaultOrWrongLength) {
    std::array<std::uint8_t, 2> out{};
    EXPECT_TRUE(qel::decodeHexStrict("a0Ff", out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xa0, 0xff}));
    for (const char* bad : {"a0f", "a0ff00", "a0fg", "", " a0f", "a0f "}) {
        EXPECT_FALSE(qel::decodeHexStrict(bad, out)) << bad;
    }
}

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
    const Case cases[] = {
        {hash, {}, false},            // no bytes is zero
        {Bytes(32, 0), {}, true},     // only the all-zero hash meets a zero target
        {hash, {0x05}, true},         // equal qualifies
        {hash, {0x04}, false},
        {hash, {0x01, 0x00}, true},
        {h1, allF, true},
        {allF, allF, true},
        {allF, longTarget, true},
        {hash, longZeroLead, true},
        {h1, longZeroLead, false},
        {h1, Bytes(32, 0x11), true},
        {h1, Bytes(32, 0x10), false},
    };
    int n = 0;
    for (const auto& c : cases) EXPECT_EQ(qel::meetsTarget(c.hash, c.target), c.want) << "case " << n++;
}

}  // namespace
