#include "common/flag.h"
#include "common/stamp.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace {

TEST(Utf8, TakesOnlyWellFormedCharacters) {
    struct Case {
        std::string Text;
        char32_t Cp;
        std::size_t Len;  // 0: no character starts here
    };
    const Case cases[] = {
        {"", 0, 0},
        {"A", 'A', 1},
        {std::string("\0x", 2), 0, 1},
        {"\x7f", 0x7F, 1},
        {"\xc2\x80", 0x80, 2},
        {"\xc3\xa9tc", 0xE9, 2},
        {"\xdf\xbf", 0x7FF, 2},
        {"\xe0\xa0\x80", 0x800, 3},
        {"\xe2\x80\xa8", 0x2028, 3},
        {"\xed\x9f\xbf", 0xD7FF, 3},
        {"\xef\xbf\xbd", 0xFFFD, 3},
        {"\xf0\x90\x80\x80", 0x10000, 4},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        {"\x80", 0, 0},      // a continuation byte alone
        {"\xc0\xaf", 0, 0},  // overlong two-byte forms
        {"\xc1\xbf", 0, 0},
        {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte form
        {"\xed\xa0\x80", 0, 0},      // an encoded surrogate
        {"\xed\xbf\xbf", 0, 0},
        {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xff", 0, 0},
        {"\xc3", 0, 0},  // cut short
        {"\xe2\x80", 0, 0},
        {"\xf0\x90\x80", 0, 0},
        {"\xc3(", 0, 0},  // a continuation byte missing
        {"\xe2\x28\xa1", 0, 0},
        {"\xf0\x90\x28\xbc", 0, 0},
    };
    for (const auto& c : cases) {
        const qel::utf8Char got = qel::decodeUtf8(c.Text);
        EXPECT_EQ(got.Len, c.Len) << testing::PrintToString(c.Text);
        if (c.Len != 0) {
            EXPECT_EQ(got.CodePoint, c.Cp) << testing::PrintToString(c.Text);
        }
    }
}

// The walk as a list of events: "U+XXXX=n" for a character of n bytes (the bytes handed
// over being checked against the text), "!xx" for a byte that starts no character.
std::string walked(std::string_view text) {
    std::string events;
    std::size_t at = 0;
    qel::walkUtf8(
        text,
        [&](char32_t cp, std::string_view bytes) {
            EXPECT_EQ(bytes.data(), text.data() + at) << "the bytes are the text's own";
            at += bytes.size();
            char buf[32];
            std::snprintf(buf, sizeof buf, "U+%04X=%zu ", static_cast<unsigned>(cp), bytes.size());
            events += buf;
        },
        [&](unsigned char byte) {
            ++at;
            char buf[8];
            std::snprintf(buf, sizeof buf, "!%02x ", byte);
            events += buf;
        });
    EXPECT_EQ(at, text.size()) << "every byte is walked once";
    return events;
}

TEST(Utf8, WalkHandsOverEachCharacterAndEachStrayByte) {
    struct Case {
        std::string Text;
        std::string Events;
    };
    const Case cases[] = {
        {"", ""},
        {std::string("a\0\x7f", 3), "U+0061=1 U+0000=1 U+007F=1 "},
        {"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "U+00E9=2 U+2028=3 U+1F600=4 "},
        {"\x80\xbf", "!80 !bf "},  // continuation bytes alone
        {"\xc0\xaf", "!c0 !af "},  // overlong forms: each byte alone
        {"\xe0\x80\xaf", "!e0 !80 !af "},
        {"\xf0\x80\x80\xaf", "!f0 !80 !80 !af "},
        {"\xed\xa0\x80\xed\xbf\xbf", "!ed !a0 !80 !ed !bf !bf "},  // encoded surrogates
        {"\xf4\x90\x80\x80", "!f4 !90 !80 !80 "},                  // above U+10FFFF
        {"\xfe\xff", "!fe !ff "},
        {"\xe2\x82", "!e2 !82 "},                             // cut short at the end
        {"\xe2\x82x\xc3\xa9", "!e2 !82 U+0078=1 U+00E9=2 "},  // cut short, then the walk goes on
        {"\xf0\x9f\x98", "!f0 !9f !98 "},
    };
    for (const auto& c : cases) EXPECT_EQ(walked(c.Text), c.Events) << testing::PrintToString(c.Text);
}

TEST(NameValue, SplitsAtTheFirstEqualsSign) {
    struct Case {
        std::string Text, Name;
        std::optional<std::string> Value;
    };
    const Case cases[] = {
        {"node", "node", std::nullopt},
        {"node=http://x", "node", "http://x"},
        {"node=", "node", ""},
        {"worker=a=b", "worker", "a=b"},
        {"=x", "", "x"},
        {"--seed=00", "--seed", "00"},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const qel::nameValue got = qel::splitNameValue(c.Text);
        EXPECT_EQ(got.Name, c.Name) << c.Text;
        EXPECT_EQ(got.Value, c.Value) << c.Text;
    }
}

TEST(LogStamp, IsTheLocalDateAndTime) {
    const char* before = std::getenv("TZ");
    const std::optional<std::string> savedTZ = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    struct Case {
        std::time_t When;
        std::string Want;
    };
    const Case cases[] = {
        {0, "1970/01/01 00:00:00"},
        {951782400 + 3599, "2000/02/29 00:59:59"},
        {1798761599, "2026/12/31 23:59:59"},
    };
    for (const auto& c : cases) {
        qel::logStampBuffer buf;
        EXPECT_EQ(qel::logStamp(c.When, buf), c.Want) << c.When;
    }
    ::setenv("TZ", "XYZ-3", 1);  // three hours east of UTC
    ::tzset();
    qel::logStampBuffer buf;
    EXPECT_EQ(qel::logStamp(0, buf), "1970/01/01 03:00:00");
    if (savedTZ) {
        ::setenv("TZ", savedTZ->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
