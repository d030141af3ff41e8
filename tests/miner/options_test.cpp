#include "miner/http.h"
#include "miner/options.h"
#include "miner/startup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qel::intError;

TEST(ParseInt64, FollowsTheNumberRulesOfTheCommandLine) {
    constexpr auto minI = std::numeric_limits<std::int64_t>::min();
    constexpr auto maxI = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string Text;
        intError Err;
        std::int64_t Want;  // only checked without error
    };
    const Case cases[] = {
        {"0", intError::none, 0},
        {"-0", intError::none, 0},
        {"+7", intError::none, 7},
        {"-5", intError::none, -5},
        {"12345", intError::none, 12345},
        {"012345", intError::none, 012345},  // a leading 0 means octal
        {"-012345", intError::none, -012345},
        {"0x1F", intError::none, 0x1f},
        {"-0X1f", intError::none, -0x1f},
        {"0b101", intError::none, 5},
        {"0B101", intError::none, 5},
        {"0o17", intError::none, 15},
        {"0O17", intError::none, 15},
        {"1_000", intError::none, 1000},
        {"0x_1_f", intError::none, 0x1f},  // an underscore may follow a base prefix
        {"0_17", intError::none, 017},
        {"9223372036854775807", intError::none, maxI},
        {"-9223372036854775808", intError::none, minI},
        {"-0x8000000000000000", intError::none, minI},
        {"", intError::syntax, 0},
        {"+", intError::syntax, 0},
        {"-", intError::syntax, 0},
        {"abc", intError::syntax, 0},
        {" 1", intError::syntax, 0},
        {"1 ", intError::syntax, 0},
        {"1.0", intError::syntax, 0},
        {"1e3", intError::syntax, 0},
        {"+-1", intError::syntax, 0},
        {"08", intError::syntax, 0},
        {"0b2", intError::syntax, 0},
        {"0b", intError::syntax, 0},  // too short for a prefix: octal, and b is no octal digit
        {"0x", intError::syntax, 0},
        {"0xg", intError::syntax, 0},
        {"1__0", intError::syntax, 0},
        {"_10", intError::syntax, 0},
        {"10_", intError::syntax, 0},
        {"-_10", intError::syntax, 0},
        {"0x__1", intError::syntax, 0},
        {"9223372036854775808", intError::range, 0},
        {"-9223372036854775809", intError::range, 0},
        {"0x8000000000000000", intError::range, 0},
        {"18446744073709551616", intError::range, 0},
        {"99999999999999999999x", intError::range, 0},  // the overflow comes before the bad character
        {"_99999999999999999999", intError::range, 0},
    };
    for (const auto& c : cases) {
        std::int64_t got = 0;
        EXPECT_EQ(qel::parseInt64(c.Text, got), c.Err) << c.Text;
        if (c.Err == intError::none) {
            EXPECT_EQ(got, c.Want) << c.Text;
        }
    }
}

TEST(Quoted, EscapesWhatDoesNotPrint) {
    struct Case {
        std::string Text;
        std::string Want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"abc 12", R"("abc 12")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"\xff", R"("\xff")"},
        {"\xc3", R"("\xc3")"},                          // a sequence cut short
        {"\xc0\x80", R"("\xc0\x80")"},                  // an overlong form
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"é€😀\xef\xbf\xbd", "\"é€😀\xef\xbf\xbd\""},     // printable non-ASCII is kept
        {"\u0085", R"("\u0085")"},
        {"\u00a0", R"("\u00a0")"},
        {"\u00ad", R"("\u00ad")"},
        {"\u200b", R"("\u200b")"},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"\ufeff", R"("\ufeff")"},
        {"\ue000", R"("\ue000")"},
        {"\U000f0000", R"("\U000f0000")"},
        {"\U000e0001", R"("\U000e0001")"},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::quoted(c.Text), c.Want) << c.Want;
}

TEST(ValidAddr, AcceptsQel1AndFortyHexDigits) {
    const std::string digits = "0123456789abcdef0123456789ABCDEF01234567";
    ASSERT_EQ(digits.size(), 40u);
    EXPECT_TRUE(qel::validAddr("qel1" + digits));
    EXPECT_TRUE(qel::validAddr("qel1" + std::string(40, 'f')));
    for (const std::string& bad : {
             std::string(""),
             std::string("qel"),
             std::string("qel1"),
             "QEL1" + digits,
             "Qel1" + digits,
             "qel2" + digits,
             "qel1" + digits.substr(1),  // 43 bytes
             "qel1" + digits + "0",      // 45 bytes
             "qel1" + digits.substr(1) + "g",
             "qel1" + digits.substr(1) + " ",
             " qel1" + digits.substr(1),
             "qel1" + digits.substr(2) + "\xc3\xa9",
         }) {
        EXPECT_FALSE(qel::validAddr(bad)) << bad;
    }
}

std::vector<std::string_view> views(const std::vector<std::string>& args) { return {args.begin(), args.end()}; }

TEST(ParseOptions, TakesEveryFormAndTheLastValue) {
    const std::vector<std::string> args = {
        "-node", "http://a", "--addr=qel1x",   "--worker", "-rig", "-threads=0x10",
        "-mode", "",         "-node=http://b", "-worker=",
    };
    auto v = views(args);
    auto r = qel::parseOptions("prog", v);
    ASSERT_FALSE(r.ExitStatus) << r.ErrorText;
    EXPECT_EQ(r.ErrorText, "");
    EXPECT_EQ(r.Values.Node, "http://b");
    EXPECT_EQ(r.Values.addr, "qel1x");
    EXPECT_EQ(r.Values.worker, "");
    EXPECT_EQ(r.Values.Threads, 16);
    EXPECT_EQ(r.Values.Mode, "");
}

TEST(ParseOptions, DefaultsAndValuesThatLookLikeOptions) {
    {
        auto r = qel::parseOptions("prog", {});
        ASSERT_FALSE(r.ExitStatus);
        EXPECT_EQ(r.Values.Node, "");
        EXPECT_EQ(r.Values.Threads, 1);
        EXPECT_EQ(r.Values.Mode, "pplns");
    }
    {
        // A value after a blank is taken whatever it begins with.
        const std::vector<std::string> args = {"-threads", "-5", "-node", "-addr", "--worker", "--"};
        auto v = views(args);
        auto r = qel::parseOptions("prog", v);
        ASSERT_FALSE(r.ExitStatus) << r.ErrorText;
        EXPECT_EQ(r.Values.Threads, -5);
        EXPECT_EQ(r.Values.Node, "-addr");
        EXPECT_EQ(r.Values.addr, "");
        EXPECT_EQ(r.Values.worker, "--");
    }
    {
        // The first word that is no option ends parsing; so does a lone "-" or "--".
        for (const char* stop : {"word", "-", "--", ""}) {
            const std::vector<std::string> args = {"-node", "n", stop, "-addr", "a", "-bogus"};
            auto v = views(args);
            auto r = qel::parseOptions("prog", v);
            ASSERT_FALSE(r.ExitStatus) << stop << r.ErrorText;
            EXPECT_EQ(r.Values.Node, "n");
            EXPECT_EQ(r.Values.addr, "") << stop;
        }
    }
}

TEST(ParseOptions, ErrorsEndWithTheListing) {
    struct Case {
        std::vector<std::string> Args;
        int Status;
        std::string Message;  // the line before the listing; none for a help request
    };
    const Case cases[] = {
        {{"-h"}, 0, ""},
        {{"-help"}, 0, ""},
        {{"--h"}, 0, ""},
        {{"--help=x"}, 0, ""},
        {{"-h=1"}, 0, ""},
        {{"-node", "n", "-threads", "4", "-help", "-bogus"}, 0, ""},
        {{"-x"}, 2, "flag provided but not defined: -x"},
        {{"--bogus=1"}, 2, "flag provided but not defined: -bogus"},
        {{"-Node", "n"}, 2, "flag provided but not defined: -Node"},
        {{"-bogus", "-h"}, 2, "flag provided but not defined: -bogus"},
        {{"-node"}, 2, "flag needs an argument: -node"},
        {{"-addr", "a", "--threads"}, 2, "flag needs an argument: -threads"},
        {{"-threads", "abc"}, 2, R"(invalid value "abc" for flag -threads: parse error)"},
        {{"-threads="}, 2, R"(invalid value "" for flag -threads: parse error)"},
        {{"-threads", "9223372036854775808"},
         2,
         R"(invalid value "9223372036854775808" for flag -threads: value out of range)"},
        {{"--threads=\t\xff"}, 2, R"(invalid value "\t\xff" for flag -threads: parse error)"},
        {{"---x"}, 2, "bad flag syntax: ---x"},
        {{"-=x"}, 2, "bad flag syntax: -=x"},
        {{"--=x"}, 2, "bad flag syntax: --=x"},
        {{"-="}, 2, "bad flag syntax: -="},
        {{"---"}, 2, "bad flag syntax: ---"},
    };
    const std::string listing = qel::usageListing("prog");
    for (const auto& c : cases) {
        auto v = views(c.Args);
        auto r = qel::parseOptions("prog", v);
        ASSERT_TRUE(r.ExitStatus) << c.Args[0];
        EXPECT_EQ(*r.ExitStatus, c.Status) << c.Args[0];
        EXPECT_EQ(r.ErrorText, c.Message.empty() ? listing : c.Message + "\n" + listing) << c.Args[0];
    }
}

TEST(RedactedURL, HidesOnlyAPassword) {
    struct Case {
        std::string Url;
        std::string Want;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://pool.example.com/base/", "http://pool.example.com/base/"},
        {"https://user:secret@pool.example.com:8443/p", "https://user:xxxxx@pool.example.com:8443/p"},
        {"http://user:@host", "http://user:xxxxx@host"},
        {"http://user@host/x", "http://user@host/x"},
        {"http://a:b:c@host", "http://a:xxxxx@host"},
        {"http://a:b@c@host:1/p?q=x@y#f", "http://a:xxxxx@host:1/p?q=x@y#f"},  // the user part ends at the last @
        {"http://host/p?u=a:b@c", "http://host/p?u=a:b@c"},
        {"http://host#a:b@c", "http://host#a:b@c"},
        {"//u:p@host/x", "//u:xxxxx@host/x"},
        {"HTTP+X://U:P@H", "HTTP+X://U:xxxxx@H"},
        {"", ""},
        // Without a scheme the URL starts with its authority, user information and all.
        {"u:p@host", "u:xxxxx@host"},
        {"alice:Secret9@127.0.0.1:1", "alice:xxxxx@127.0.0.1:1"},
        {"alice:Secret9@127.0.0.1:1/getwork?addr=a&u=b:c@d", "alice:xxxxx@127.0.0.1:1/getwork?addr=a&u=b:c@d"},
        {"alice:Se@cr:et9@host", "alice:xxxxx@host"},
        {"alice@host:1", "alice@host:1"},
        {"host:1/p", "host:1/p"},
        {"127.0.0.1:1", "127.0.0.1:1"},
        {"http:alice:Secret9@host", "http:xxxxx@host"},
        // IPv6 hosts, with and without a scheme.
        {"http://alice:Secret9@[::1]:8080/p", "http://alice:xxxxx@[::1]:8080/p"},
        {"alice:Secret9@[::1]:8080", "alice:xxxxx@[::1]:8080"},
        {"http://[::1]:8080/p", "http://[::1]:8080/p"},
        {"[::1]:8080", "[::1]:8080"},
        {"https://al:i:ce:S@cret9@[fe80::1%25eth0]:1", "https://al:xxxxx@[fe80::1%25eth0]:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::redactedURL(c.Url), c.Want) << c.Url;
}

TEST(ThreadCount, BoundsTheRequest) {
    constexpr auto minI = std::numeric_limits<std::int64_t>::min();
    constexpr auto maxI = std::numeric_limits<std::int64_t>::max();
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {minI, 1}, {-5, 1}, {0, 1}, {1, 1}, {8, 8}, {1024, 1024}, {1025, 1024}, {maxI, 1024},
    };
    for (auto [in, want] : cases) EXPECT_EQ(qel::threadCount(in), want) << in;
}

}  // namespace

// ---- The table of settings against the texts that document it -------------------------

namespace {

std::string sourceFile(const std::string& path) {
    std::ifstream in(std::string(TOV_TEST_DATA_DIR) + "/../../" + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of a man page's section, from its .SH line to the next one.
std::vector<std::string> manSection(const std::string& page, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(page);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(".SH ")) inside = line == ".SH " + name;
        if (inside) lines.push_back(line);
    }
    return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

}  // namespace

TEST(SettingsTable, EveryFlagAndVariableIsInTheManPageAndTheServicesSettingsFile) {
    const std::string page = sourceFile("packaging/man/tov-qel-engine.1");
    const std::string env = sourceFile("packaging/systemd/tov-qel-engine.env");
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(env.empty());
    const std::vector<std::string> options = manSection(page, "OPTIONS");
    const std::vector<std::string> environment = manSection(page, "ENVIRONMENT");
    std::istringstream envLines(env);
    std::vector<std::string> settings;
    for (std::string line; std::getline(envLines, line);) settings.push_back(line);

    for (const qel::flagSetting& row : qel::flagSettings) {
        const std::string name(row.Name);
        EXPECT_TRUE(hasLine(options, ".BI \\-" + name + " \"")) << "the man page's OPTIONS lack -" << name;
        std::string variable = "QEL_" + name;
        std::transform(variable.begin(), variable.end(), variable.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        EXPECT_TRUE(hasLine(settings, variable + "=")) << "the settings file lacks " << variable;
    }
    for (const qel::environmentSetting& row : qel::environmentSettings) {
        const std::string name(row.Name);
        EXPECT_TRUE(hasLine(environment, ".B " + name)) << "the man page's ENVIRONMENT lacks " << name;
        EXPECT_TRUE(hasLine(settings, "#" + name + "=")) << "the settings file lacks a commented " << name;
    }
}

TEST(SettingsTable, TheDocumentedBoundsAreTheTablesAndTheShortUsageNamesTheRequiredFlags) {
    const std::string page = sourceFile("packaging/man/tov-qel-engine.1");
    const qel::settingBounds threads = *qel::threadsFlag.Bounds;
    EXPECT_NE(page.find(fmt::format("A value of {} or less means {}; a value above {} means {}.", threads.Least - 1,
                                    threads.Least, threads.Most, threads.Most)),
              std::string::npos);
    const auto width = std::find_if(qel::environmentSettings.begin(), qel::environmentSettings.end(),
                                    [](const qel::environmentSetting& r) { return r.Name == qel::widthVariable; });
    ASSERT_NE(width, qel::environmentSettings.end());
    EXPECT_NE(page.find(fmt::format("A number from {} to {}:", width->Bounds->Least, width->Bounds->Most)),
              std::string::npos);

    for (const qel::flagSetting& row : qel::flagSettings) {
        if (!row.Help.ends_with("(required)")) continue;
        EXPECT_NE(qel::shortUsage.find(fmt::format(" -{} <", row.Name)), std::string_view::npos) << row.Name;
    }
    // Every flag starts at the default its listing shows.
    const std::vector<std::string_view> none;
    const qel::options defaults = qel::parseOptions("miner", none).Values;
    for (const qel::flagSetting& row : qel::flagSettings) {
        const std::string value = row.Kind == qel::settingKind::text ? defaults.*row.Text
                                                                     : std::to_string(defaults.*row.Number);
        EXPECT_EQ(value, row.Default) << row.Name;
    }
}
