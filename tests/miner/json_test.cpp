// The node protocol's JSON: the request bodies we write and how replies are read.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "miner/json.h"

// Records below name only the fields a case fills; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using qel::work;

auto fields(const work& w) { return std::tie(w.ID, w.Header, w.Target, w.Seed, w.Epoch, w.Height, w.Extranonce); }

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// ---- Writing -----------------------------------------------------------------------

TEST(JSONWrite, Strings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain qel1 text/with slash", R"("plain qel1 text/with slash")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"<>&", R"("\u003c\u003e\u0026")"},
        {"\x7f", "\"\x7f\""},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        // Each byte that is not part of valid UTF-8 becomes one \ufffd.
        {"a\xff"
         "b",
         R"("a\ufffdb")"},
        {"a\xc3", R"("a\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xe2\x82x", R"("\ufffd\ufffdx")"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(qel::jsonString(in), want) << "input: " << in;
    }
}

TEST(JSONWrite, Numbers) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {1000.0, "1000"},
        {1234.0 / 15.0, "82.26666666666667"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {-1.2345e-10, "-1.2345e-10"},
        {1e-100, "1e-100"},
        {5e-324, "5e-324"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(qel::jsonNumber(in), want) << "input: " << in;
    }
}

TEST(JSONWrite, Bodies) {
    EXPECT_EQ(qel::heartbeatBody("qel1abc", 0, ""), R"({"addr":"qel1abc","hashrate":0,"worker":""})");
    EXPECT_EQ(qel::heartbeatBody("a<b", 1234.0 / 15.0, "r&g>"),
              R"({"addr":"a\u003cb","hashrate":82.26666666666667,"worker":"r\u0026g\u003e"})");
    EXPECT_EQ(qel::submissionBody("job<1>&", 0), R"({"id":"job\u003c1\u003e\u0026","nonce":"0"})");
    EXPECT_EQ(qel::submissionBody("", 18446744073709551615ULL), R"({"id":"","nonce":"18446744073709551615"})");
}

// ---- Reading -----------------------------------------------------------------------

struct readCase {
    std::string Name;
    std::string Body;
    bool Ok;
    work Want;  // the record after decoding into a fresh one
};

const work none{};

std::vector<readCase> readCases() {
    const std::string depthOK = R"({"id":"a","x":)" + repeat("[", 9999) + repeat("]", 9999) + "}";
    const std::string depthBad = R"({"id":"a","x":)" + repeat("[", 10000) + repeat("]", 10000) + "}";
    return {
        {"whole record",
         R"({"id":"j1","header":"ab","target":"ff","seed":"00","epoch":3,"height":240,"extranonce":65536})",
         true,
         {"j1", "ab", "ff", "00", 3, 240, 65536}},
        {"leading white space", " \t\r\n{\"id\":\"a\"}", true, {.ID = "a"}},
        {"what follows is not read", "{\"id\":\"a\"} trailing \xff garbage {", true, {.ID = "a"}},
        {"second value ignored", R"({"id":"a"}{"id":"b"})", true, {.ID = "a"}},
        {"empty body", "", false, none},
        {"only white space", " \n\t ", false, none},
        {"truncated", R"({"id":"a","header":"h")", false, none},
        {"truncated after a wrong kind", R"({"id":"a","height":"5",)", false, none},
        {"trailing comma", R"({"id":"a",})", false, none},
        {"single quotes", R"({'id':'a'})", false, none},
        {"byte order mark", "\xef\xbb\xbf{\"id\":\"a\"}", false, none},
        {"array", R"([{"id":"a"}])", false, none},
        {"string", R"("id")", false, none},
        {"number", "12", false, none},
        {"boolean", "true", false, none},
        {"html page", "<html>502 Bad Gateway</html>", false, none},
        {"null", "null", true, none},
        {"null in white space", " null\n", true, none},
        {"null followed by text", "nullx", true, none},
        // Keys.
        {"key in capitals", R"({"HEADER":"x","Id":"y"})", true, {.ID = "y", .Header = "x"}},
        {"duplicate keys: later wins",
         R"({"header":"a","HEADER":"b","header":"c","Header":"d"})",
         true,
         {.Header = "d"}},
        {"escaped key", R"({"\u0068eader":"x"})", true, {.Header = "x"}},
        {"long s folds to s",
         "{\"\xc5\xbf"
         "eed\":\"x\"}",
         true,
         {.Seed = "x"}},
        {"other non-ASCII does not fold",
         "{\"h\xc3\xa8"
         "ader\":\"x\"}",
         true, none},
        {"unknown keys ignored",
         R"({"headerx":"x","jobs":[1,{"id":"z"}],"id":"a","x":{"height":5}})",
         true,
         {.ID = "a"}},
        // Kinds.
        {"largest unsigned", R"({"height":18446744073709551615,"epoch":0})", true, {.Height = 18446744073709551615ULL}},
        {"height as string", R"({"height":"5","id":"a"})", false, {.ID = "a"}},
        {"negative height", R"({"height":-1,"id":"a"})", false, {.ID = "a"}},
        {"minus zero", R"({"height":-0,"id":"a"})", false, {.ID = "a"}},
        {"fraction", R"({"height":1.0,"id":"a"})", false, {.ID = "a"}},
        {"exponent", R"({"height":1e2,"id":"a"})", false, {.ID = "a"}},
        {"one past the largest", R"({"height":18446744073709551616,"id":"a"})", false, {.ID = "a"}},
        {"beyond a double", R"({"height":1e400,"id":"a"})", false, {.ID = "a"}},
        {"thousand digits", "{\"height\":" + repeat("9", 1000) + ",\"id\":\"a\"}", false, {.ID = "a"}},
        {"boolean height", R"({"height":true,"id":"a"})", false, {.ID = "a"}},
        {"object height", R"({"height":{"v":1},"id":"a"})", false, {.ID = "a"}},
        {"array height", R"({"height":[1],"id":"a"})", false, {.ID = "a"}},
        {"number id", R"({"id":5,"header":"h"})", false, {.Header = "h"}},
        {"wrong kind then right kind", R"({"id":5,"id":"b"})", false, {.ID = "b"}},
        {"huge number under an unknown key", R"({"x":1e400,"y":-0.5e-999,"id":"a"})", true, {.ID = "a"}},
        {"null member", R"({"id":null,"header":"h"})", true, {.Header = "h"}},
        {"null after a value", R"({"id":"a","id":null})", true, {.ID = "a"}},
        {"syntax error after members", R"({"id":"a","height":1 "x":2})", false, none},
        {"invalid number syntax", R"({"id":"a","height":01})", false, none},
        // Strings.
        {"escapes", R"({"id":"a\"b\\c\/d\u00e9\n"})", true, {.ID = "a\"b\\c/d\xc3\xa9\n"}},
        {"invalid UTF-8",
         "{\"id\":\"a\xff"
         "b\xc3\",\"seed\":\"\xed\xa0\x80\"}",
         true,
         {.ID = "a\xef\xbf\xbd"
                "b\xef\xbf\xbd",
          .Seed = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
        {"lone high surrogate", R"({"id":"\ud800x"})", true, {.ID = "\xef\xbf\xbdx"}},
        {"lone low surrogate", R"({"id":"\udc00"})", true, {.ID = "\xef\xbf\xbd"}},
        {"high surrogate before a pair",
         R"({"id":"\ud800\ud83d\ude00"})",
         true,
         {.ID = "\xef\xbf\xbd\xf0\x9f\x98\x80"}},
        {"high surrogate before a plain escape",
         R"({"id":"\ud800\u0041"})",
         true,
         {.ID = "\xef\xbf\xbd"
                "A"}},
        {"raw control character", "{\"id\":\"a\x01\"}", false, none},
        {"raw line feed", "{\"id\":\"a\nb\"}", false, none},
        {"bad escape", R"({"id":"\x41"})", false, none},
        {"short unicode escape", R"({"id":"\u12"})", false, none},
        // Nesting.
        {"nesting at the limit", depthOK, true, {.ID = "a"}},
        {"nesting beyond the limit", depthBad, false, none},
        {"a mebibyte of brackets", repeat("[", 1 << 20), false, none},
        {"a mebibyte of open objects", "{\"id\":\"a\",\"x\":" + repeat("{\"a\":", 1 << 18), false, none},
    };
}

TEST(JSONRead, Work) {
    for (const auto& c : readCases()) {
        work got;
        EXPECT_EQ(qel::decodeWork(c.Body, got), c.Ok) << c.Name;
        EXPECT_EQ(fields(got), fields(c.Want)) << c.Name;
    }
}

TEST(JSONRead, NullLeavesFieldsAsTheyWere) {
    work w{.ID = "old", .Header = "h0", .Height = 9};
    EXPECT_TRUE(qel::decodeWork(R"({"id":null,"height":null,"header":"h1"})", w));
    EXPECT_EQ(fields(w), fields(work{.ID = "old", .Header = "h1", .Height = 9}));

    EXPECT_TRUE(qel::decodeWork("null", w));
    EXPECT_EQ(fields(w), fields(work{.ID = "old", .Header = "h1", .Height = 9}));

    // A body that fails as a whole changes nothing either.
    EXPECT_FALSE(qel::decodeWork(R"({"id":"new")", w));
    EXPECT_EQ(w.ID, "old");
}

TEST(JSONRead, SubmitReply) {
    struct replyCase {
        std::string Body;
        bool Ok;
        qel::submitReply Want;
    };
    const std::vector<replyCase> cases = {
        {R"({"result":"share","block":true,"hash":"00ab","error":""})", true, {"share", "00ab", true, ""}},
        {R"({"result":"share","block":false})", true, {"share", "", false, ""}},
        {R"({"RESULT":"stale","Error":"late"})", true, {"stale", "", false, "late"}},
        {"{\"bloc\xe2\x84\xaa\":true,\"ha\xc5\xbfh\":\"h\"}", true, {"", "h", true, ""}},  // Kelvin sign, long s
        {R"({"result":"share","block":"true"})", false, {"share", "", false, ""}},
        {R"({"result":"share","block":1})", false, {"share", "", false, ""}},
        {R"({"result":true,"hash":"h"})", false, {"", "h", false, ""}},
        {R"({"result":"share","block":true)", false, {}},
    };
    for (const auto& c : cases) {
        qel::submitReply got;
        EXPECT_EQ(qel::decodeSubmitReply(c.Body, got), c.Ok) << c.Body;
        EXPECT_EQ(std::tie(got.Result, got.Hash, got.Block, got.Error),
                  std::tie(c.Want.Result, c.Want.Hash, c.Want.Block, c.Want.Error))
            << c.Body;
    }
}

}  // namespace
