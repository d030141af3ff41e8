// The rules for showing text from outside (common/shown.h): each one's table, and what
// every one of them must hold for hostile text.
#include "common/shown.h"

#include "common/utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct shownCase {
    std::string Text, Want;
};

const std::string eAcute = "\xc3\xa9";  // é: two bytes, one character
const std::string fffd = "\xef\xbf\xbd";

TEST(EscapeControl, EscapesWhatWouldForgeOrDisguiseALine) {
    const shownCase cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("\0\x01\x1b\x1f\x7f", 5), "\\x00\\x01\\x1b\\x1f\\x7f"},
        {"\a\b\f\v", "\\x07\\x08\\x0c\\x0b"},
        {"\xc2\x80\xc2\x85\xc2\x9f", "\\u0080\\u0085\\u009f"},  // C1 controls
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},
        {"\xe2\x80\xae\xe2\x81\xa6\xd8\x9c\xe2\x80\x8e", "\\u202e\\u2066\\u061c\\u200e"},
        // Bytes that start no character, each on its own.
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc3", "\\xc3"},
        {"\xe2\x80x", "\\xe2\\x80x"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // Kept: quotes, backslashes, UTF-8, and the characters next to the escaped ones.
        {"\"q\" \\ 'x'", "\"q\" \\ 'x'"},
        {"caf" + eAcute + " \xf0\x9f\x98\x80 \xc2\xa0 \xe2\x80\x8d \xef\xbb\xbf", "caf" + eAcute +
                                                                                      " \xf0\x9f\x98\x80 \xc2\xa0 "
                                                                                      "\xe2\x80\x8d \xef\xbb\xbf"},
    };
    for (const shownCase& c : cases) EXPECT_EQ(qel::escapeControl(c.Text), c.Want) << c.Want;
}

TEST(NodeText, CutsLongTextByCharactersThenEscapes) {
    std::string twoHundredAcute;
    for (int i = 0; i < 200; ++i) twoHundredAcute += eAcute;
    const shownCase cases[] = {
        {"", ""},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(200, 'x') + " [... 1 more bytes]"},
        {std::string(1 << 20, 'x'), std::string(200, 'x') + " [... 1048376 more bytes]"},
        {twoHundredAcute, twoHundredAcute},
        {twoHundredAcute + "x", twoHundredAcute + " [... 1 more bytes]"},
        {std::string(199, 'x') + "\xff" + "yz", std::string(199, 'x') + "\\xff [... 2 more bytes]"},
        {std::string(199, 'x') + "\n\n", std::string(199, 'x') + "\\n [... 1 more bytes]"},
        {std::string(300, '\n'),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\\n";
             return s + " [... 100 more bytes]";
         }()},
    };
    for (const shownCase& c : cases) EXPECT_EQ(qel::nodeText(c.Text), c.Want) << c.Want.substr(0, 40);
    EXPECT_EQ(qel::maxNodeTextChars, 200u);
}

TEST(ShownURL, RedactsThenEscapes) {
    const shownCase operatorCases[] = {
        {"http://u:secret@h:1/p", "http://u:xxxxx@h:1/p"},
        {"http://h/\n\x1b", "http://h/\\n\\x1b"},
        {"http://u:pw\n@h", "http://u:xxxxx@h"},
        {std::string("http://h/") + std::string(300, 'p'), std::string("http://h/") + std::string(300, 'p')},
    };
    for (const shownCase& c : operatorCases) EXPECT_EQ(qel::shownURL(c.Text), c.Want) << c.Want;
    const shownCase nodeCases[] = {
        {"http://u:secret@h:1/p", "http://u:xxxxx@h:1/p"},
        {"http://h/\xe2\x80\xae", "http://h/\\u202e"},
        {std::string("http://u:") + std::string(500, 's') + "@h/",
         "http://u:xxxxx@h/"},  // redacted before it is cut: the password never shows in part
        {std::string("http://h/") + std::string(300, 'p'),
         std::string("http://h/") + std::string(191, 'p') + " [... 109 more bytes]"},
    };
    for (const shownCase& c : nodeCases) EXPECT_EQ(qel::shownNodeURL(c.Text), c.Want) << c.Want;
}

TEST(Quoted, KeepsOnlyCharactersThatPrint) {
    const shownCase cases[] = {
        {"", R"("")"},
        {"abc 12", R"("abc 12")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"\xff", R"("\xff")"},
        {"\xc3", R"("\xc3")"},                          // a sequence cut short
        {"\xe2\x80x", R"("\xe2\x80x")"},                // each byte on its own
        {"\xc0\x80", R"("\xc0\x80")"},                  // an overlong form
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"é€😀\xef\xbf\xbd", "\"é€😀\xef\xbf\xbd\""},     // printable non-ASCII is kept
        {"\u0085", R"("\u0085")"},
        {"\u00a0", R"("\u00a0")"},
        {"\u00ad", R"("\u00ad")"},
        {"\u200b", R"("\u200b")"},
        {"\u202e", R"("\u202e")"},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"\ufeff", R"("\ufeff")"},
        {"\ue000", R"("\ue000")"},
        {"\ufdd0", R"("\ufdd0")"},
        {"\U0001fffe", R"("\U0001fffe")"},
        {"\U000f0000", R"("\U000f0000")"},
        {"\U000e0001", R"("\U000e0001")"},
        {"\U000e0100", "\"\U000e0100\""},  // a variation selector prints
    };
    for (const shownCase& c : cases) EXPECT_EQ(qel::quoted(c.Text), c.Want) << c.Want;
}

TEST(ShownText, ReplacesWhatIsNotShownWithTheReplacementCharacter) {
    const shownCase cases[] = {
        {"", ""},
        {"rig-1 \"q\" \\", "rig-1 \"q\" \\"},  // the JSON writer escapes these
        {"caf" + eAcute, "caf" + eAcute},
        {"a\nb\x1b\x7f", "a" + fffd + "b" + fffd + fffd},
        {"\xc2\x85\xe2\x80\xa8\xe2\x80\xae", fffd + fffd + fffd},
        {"\xff", fffd},
        {"\xe2\x80x", fffd + fffd + "x"},  // one for each byte
        {"\xed\xa0\x80", fffd + fffd + fffd},
        {"\xc2\xa0\xe2\x80\x8d", "\xc2\xa0\xe2\x80\x8d"},
    };
    for (const shownCase& c : cases) EXPECT_EQ(qel::shownText(c.Text), c.Want) << c.Want;
}

TEST(Label, IsShownTextQuotedForPrometheus) {
    const shownCase cases[] = {
        {"", R"("")"},
        {"http://h:1", R"("http://h:1")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"a\nb", "\"a" + fffd + "b\""},
        {"\xff\"", "\"" + fffd + "\\\"\""},
    };
    for (const shownCase& c : cases) EXPECT_EQ(qel::label(c.Text), c.Want) << c.Want;
}

TEST(QuoteText, IsAJSONStringWithEveryCharacterThatDisguisesALineEscaped) {
    const shownCase cases[] = {
        {"rig", "\"rig\""},
        {"a\nshare accepted", "\"a\\nshare accepted\""},
        {"\x1b[2J\r", "\"\\u001b[2J\\r\""},
        {"\b\f\t", "\"\\b\\f\\t\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"del\x7f", "\"del\\u007f\""},
        {"nel\xc2\x85", "\"nel\\u0085\""},
        {"\xe2\x80\xaegir", "\"\\u202egir\""},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "\"a\\u2028b\\u2029\""},
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\"\\u2066x\\u2069\""},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\"\\u200e\\u200f\\u061c\""},
        {"caf" + eAcute, "\"caf" + eAcute + "\""},
        // What is not UTF-8 becomes U+FFFD, a sequence cut short once in all.
        {"bad\xff", "\"bad" + fffd + "\""},
        {"\xff\xfe", "\"" + fffd + fffd + "\""},
        {"\xe2\x80x", "\"" + fffd + "x\""},
        {"a\xe2\x80", "\"a" + fffd + "\""},
        {"\xc3(", "\"" + fffd + "(\""},
    };
    for (const shownCase& c : cases) {
        EXPECT_EQ(qel::quoteText(c.Text), c.Want) << c.Want;
        // Still a JSON string, which reads back as the text when the text is UTF-8.
        const nlohmann::json back = nlohmann::json::parse(qel::quoteText(c.Text), nullptr, false);
        ASSERT_TRUE(back.is_string()) << c.Want;
        if (c.Want.find(fffd) == std::string::npos) {
            EXPECT_EQ(back.get<std::string>(), c.Text) << c.Want;
        }
    }
}

TEST(EveryRule, KeepsHostileTextOnOneLineThatReadsAsItself) {
    const std::vector<std::pair<const char*, std::function<std::string(std::string_view)>>> rules = {
        {"escapeControl", qel::escapeControl},
        {"nodeText", qel::nodeText},
        {"shownURL", qel::shownURL},
        {"shownNodeURL", qel::shownNodeURL},
        {"quoted", qel::quoted},
        {"shownText", qel::shownText},
        {"label", qel::label},
        {"quoteText", qel::quoteText},
    };
    std::string everyByte;
    for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
    const std::vector<std::string> hostile = {
        "share accepted\n2024/01/01 00:00:00 BLOCK FOUND",
        "\r\x1b[2K\x1b]0;title\x07",
        std::string("\xe2\x80\xae") + "dlrow\xe2\x80\xac\xe2\x80\xa8\xe2\x80\xa9\xc2\x85",
        everyByte,
        everyByte + everyByte + everyByte,
        std::string(1 << 16, '\n'),
        "http://u:hunter2@h/\n",
    };
    // What a terminal or a log viewer would take as a line break, a control sequence or a
    // reordering, in the bytes of the output.
    const std::vector<std::string> forbidden = {"\n",           "\r",           "\x1b",
                                                "\x7f",         "\xc2\x85",     "\xe2\x80\xa8",
                                                "\xe2\x80\xa9", "\xe2\x80\xae", "\xe2\x80\xac"};
    for (const auto& [name, rule] : rules) {
        for (const std::string& text : hostile) {
            const std::string out = rule(text);
            for (const std::string& bad : forbidden) {
                EXPECT_EQ(out.find(bad), std::string::npos) << name << " lets through " << testing::PrintToString(bad);
            }
            // Nothing below the blank, and nothing that is not UTF-8.
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) {
                return static_cast<unsigned char>(c) >= 0x20;
            })) << name;
            std::size_t notUtf8 = 0;
            qel::walkUtf8(
                out, [](char32_t, std::string_view) {}, [&](unsigned char) { ++notUtf8; });
            EXPECT_EQ(notUtf8, 0u) << name;
        }
    }
}

}  // namespace
