#include "common/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HexLenient, KeepsTheBytesBeforeTheFirstFault) {
    struct Case {
        std::string Text;
        Bytes Want;
    };
    const Case cases[] = {
        {"", {}},
        {"00ff", {0x00, 0xff}},
        {"AbCd", {0xab, 0xcd}},
        {"abc", {0xab}},       // a lone last digit gives no byte
        {"ab zz cd", {0xab}},  // stops at the first pair holding a non-digit
        {"abgz", {0xab}},
        {"g0ab", {}},
        {"0x12", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::decodeHexLenient(c.Text), c.Want) << c.Text;
}

TEST(HexStrict, RejectsAnyFaultOrWrongLength) {
    std::array<std::uint8_t, 2> out{};
    EXPECT_TRUE(qel::decodeHexStrict("a0Ff", out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xa0, 0xff}));
    for (const char* bad : {"a0f", "a0ff00", "a0fg", "", " a0f", "a0f "}) {
        EXPECT_FALSE(qel::decodeHexStrict(bad, out)) << bad;
    }
}

TEST(HexWhole, TakesOnlyPairsOfDigits) {
    struct Case {
        std::string Text;
        std::optional<Bytes> Want;
    };
    const Case cases[] = {
        {"", Bytes{}},  // no digits is no bytes
        {"00ff", Bytes{0x00, 0xff}},
        {"AbCd09", Bytes{0xab, 0xcd, 0x09}},
        {"abc", std::nullopt},  // an odd count
        {"ab c", std::nullopt},
        {"0x12", std::nullopt},
        {"zz", std::nullopt},
        {std::string("a\0", 2), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::decodeHex(c.Text), c.Want) << c.Text;
}

TEST(HexEncode, WritesTwoLowerCaseDigitsPerByteAndReadsBack) {
    EXPECT_EQ(qel::encodeHex(Bytes{}), "");
    const Bytes all = [] {
        Bytes b;
        for (int v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v));
        return b;
    }();
    const std::string text = qel::encodeHex(all);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(qel::decodeHex(text), all);
    EXPECT_EQ(qel::decodeHexLenient(text), all);
}

TEST(HexDigit, KnowsExactlyTheTwentyTwoDigits) {
    int digits = 0;
    for (int c = 0; c < 256; ++c) {
        const int v = qel::hexDigitValue(static_cast<char>(c));
        if (v < 0) continue;
        ++digits;
        EXPECT_EQ("0123456789abcdef"[v], std::tolower(c)) << c;
    }
    EXPECT_EQ(digits, 22);
}

}  // namespace
