// The tidewarp-hash tool, run as a separate process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "run_program.h"
#include "support.h"
#include "twfast/sha256.h"
#include "twfast/tidewarp.h"

namespace {

namespace fs = std::filesystem;

const std::string tool = TOV_BINARY_DIR "/tools/tidewarp-hash/tidewarp-hash";

using ToolRun = qeltest::programRun;

// Runs the tool with `args`, feeding `input` on standard input.
ToolRun runTool(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> cmd = {tool};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return qeltest::runProgram(cmd, input);
}

std::vector<nlohmann::json> digestVectors() {
    std::vector<nlohmann::json> out;
    for (const auto& v : twtest::loadJson("tidewarp.json"))
        if (v.contains("digest")) out.push_back(v);
    return out;
}

TEST(Tool, SingleDigestMatchesVectors) {
    for (const auto& v : digestVectors()) {
        // An empty seed or header goes through as an empty argument.
        const ToolRun r = runTool({"--seed", v["seed"], "--header", v["header"], "--height", v["height"]});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, v["digest"].get<std::string>() + "\n");
        EXPECT_EQ(r.err, "");
        if (v["height"] == "0") break;  // one run per kind is enough; the batch covers the rest
    }
    const ToolRun r = runTool({"--seed=", "--header=", "--height=1", "--aes=portable"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& v : digestVectors()) {
        if (v["seed"] == "" && v["header"] == "" && v["height"] == "1") {
            EXPECT_EQ(r.out, v["digest"].get<std::string>() + "\n");
        }
    }
}

TEST(Tool, BatchPrintsOneDigestPerLine) {
    std::string input, want;
    for (const auto& v : digestVectors()) {
        auto field = [](const nlohmann::json& f) { return f == "" ? std::string("-") : f.get<std::string>(); };
        input += field(v["seed"]) + " " + field(v["header"]) + "\t" + v["height"].get<std::string>() + "\n";
        want += v["digest"].get<std::string>() + "\n";
    }
    input += "\n";  // a blank line is skipped
    const ToolRun r = runTool({"--batch"}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    // The same through each executor the processor runs.
    for (twfast::Executor e : twfast::availableExecutors()) {
        const ToolRun x = runTool({"--batch", "--exec", std::string(twfast::executorName(e))}, input);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.out, want) << twfast::executorName(e);
    }
}

TEST(Tool, BadInputGivesOneLineAndStatusTwo) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {"odd seed hex", {"--seed", "c0ffe", "--header", "00", "--height", "1"}, ""},
        {"non-hex header", {"--seed", "00", "--header", "0g", "--height", "1"}, ""},
        {"missing seed", {"--header", "00", "--height", "1"}, ""},
        {"missing header", {"--seed", "00", "--height", "1"}, ""},
        {"missing height", {"--seed", "00", "--header", "00"}, ""},
        {"missing value", {"--seed", "00", "--header", "00", "--height"}, ""},
        {"negative height", {"--seed", "00", "--header", "00", "--height", "-1"}, ""},
        {"height too big", {"--seed", "00", "--header", "00", "--height", "18446744073709551616"}, ""},
        {"height with letters", {"--seed", "00", "--header", "00", "--height", "12a"}, ""},
        {"empty height", {"--seed", "00", "--header", "00", "--height", ""}, ""},
        {"unknown option", {"--seed", "00", "--header", "00", "--height", "1", "--fast"}, ""},
        {"unknown AES path", {"--seed", "00", "--header", "00", "--height", "1", "--aes", "rot13"}, ""},
        {"unknown executor", {"--seed", "00", "--header", "00", "--height", "1", "--exec", "fast"}, ""},
        {"batch with a seed", {"--batch", "--seed", "00"}, ""},
        {"batch and bench", {"--batch", "--bench"}, ""},
        {"threads without bench", {"--threads", "2", "--seed", "00", "--header", "00", "--height", "1"}, ""},
        {"bench: no threads", {"--bench", "--threads", "0"}, ""},
        {"bench: too many threads", {"--bench", "--threads", "1025"}, ""},
        {"bench: zero seconds", {"--bench", "--seconds", "0"}, ""},
        {"bench: negative seconds", {"--bench", "--seconds", "-1"}, ""},
        {"bench: seconds with letters", {"--bench", "--seconds", "1e3"}, ""},
        {"bench: bad height", {"--bench", "--height", "x"}, ""},
        {"bench with a header", {"--bench", "--header", "00"}, ""},
        {"bench: zero width", {"--bench", "--width", "0"}, ""},
        {"bench: width too wide", {"--bench", "--width", "17"}, ""},
        {"bench: width with letters", {"--bench", "--width=4x"}, ""},
        {"width without bench", {"--width", "2", "--seed", "00", "--header", "00", "--height", "1"}, ""},
    };
    for (const auto& c : cases) {
        const ToolRun r = runTool(c.args, c.input);
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        ASSERT_FALSE(r.err.empty()) << c.name;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": " << r.err;
    }
}

// A pool feeds the tool one share per line: a bad line is answered in its place, naming
// its number, and every line after it is still answered.
TEST(Tool, BatchAnswersABadLineInItsPlaceAndGoesOn) {
    const std::string digest = runTool({"--seed", "", "--header", "", "--height", "1"}).out;
    ASSERT_EQ(digest.size(), 65u);
    const ToolRun r = runTool({"--batch"},
                              "- - 1\n"
                              "c0ffee 0x00 1\n"  // bad hex in the header
                              "\n"               // blank: no answer
                              "c0ffee 00\n"      // two fields
                              "zz - 1\n"         // bad hex in the seed
                              "c0ffee 00 +1\n"   // a sign in the height
                              "- - 18446744073709551616\n"
                              "- - 1 2\n"
                              "- - 1\r\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, digest +
                         "error: line 2: bad hex in header\n"
                         "error: line 4: expected \"SEEDHEX HEADERHEX HEIGHT\"\n"
                         "error: line 5: bad hex in seed\n"
                         "error: line 6: height is not an unsigned 64-bit number\n"
                         "error: line 7: height is not an unsigned 64-bit number\n"
                         "error: line 8: expected \"SEEDHEX HEADERHEX HEIGHT\"\n" +
                         digest);
    EXPECT_EQ(r.err, "tidewarp-hash: 6 of 8 lines refused\n");
}

TEST(Tool, VersionAndInfo) {
    const ToolRun v = runTool({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(std::regex_match(v.out, std::regex("tidewarp-hash [0-9]+\\.[0-9]+\n"))) << v.out;

    // The report names the variants in force, the default ones and those chosen.
    const ToolRun best = runTool({"--info"});
    EXPECT_EQ(best.status, 0) << best.err;
    EXPECT_EQ(best.err, "");
    const std::string aes(twfast::aesPathName(twfast::availableAesPaths().back()));
    EXPECT_NE(best.out.find("\naes path: " + aes + " "), std::string::npos) << best.out;
    EXPECT_NE(best.out.find("\nexecutor: " + std::string(twfast::executorName(twfast::bestExecutor())) + " "),
              std::string::npos)
        << best.out;
    for (const char* line : {"cpu: ", "cores: ", "huge pages: "}) {
        EXPECT_NE(best.out.find(std::string("\n") + line), std::string::npos) << line << "\n" << best.out;
    }
    const ToolRun portable = runTool({"--info", "--aes", "portable", "--exec", "interpreter"});
    EXPECT_EQ(portable.status, 0) << portable.err;
    EXPECT_NE(portable.out.find("\naes path: portable "), std::string::npos) << portable.out;
    EXPECT_NE(portable.out.find("\nexecutor: interpreter "), std::string::npos) << portable.out;
}

struct BenchRun {
    std::string checksum;
    std::string width;  // the width line after "width: "
    std::uint64_t hashes = 0;
};

BenchRun bench(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--bench", "--seconds", "0.2"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun r = runTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    BenchRun b;
    if (std::regex_search(r.out, m, std::regex("\nchecksum: ([0-9a-f]{64}) \\(256 digests\\)\n"))) b.checksum = m[1];
    if (std::regex_search(r.out, m, std::regex("\nwidth: ([^\n]*)\nhashrate: "))) b.width = m[1];
    if (std::regex_search(r.out, m, std::regex("\nhashrate: [0-9.]+ H/s \\(([0-9]+) hashes in "))) {
        b.hashes = std::stoull(m[1]);
    }
    EXPECT_FALSE(b.checksum.empty()) << r.out;
    return b;
}

// The checksum is what two machines compare: the same for every thread count and run, and
// made from the fixed headers that the help and README describe.
TEST(Tool, BenchChecksumIsTheSameForAnyThreadCount) {
    const BenchRun one = bench({"--threads", "1", "--height", "100"});
    const BenchRun two = bench({"--threads", "2", "--height", "100"});
    EXPECT_EQ(one.checksum, two.checksum);
    EXPECT_GE(one.hashes, 1u);
    EXPECT_GE(two.hashes, 2u);
    // The height is the checksum's own: from 240 on the digests read the dataset.
    EXPECT_NE(bench({"--threads", "2", "--height", "300"}).checksum, one.checksum);

    std::vector<std::uint8_t> seed(32), all;
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    auto vm = twfast::NewVM(twfast::DeriveParams(seed));
    ASSERT_TRUE(vm);
    std::vector<std::uint8_t> header(124);
    for (std::size_t i = 0; i < 116; ++i) header[i] = static_cast<std::uint8_t>(i);
    for (std::uint64_t nonce = 0; nonce < 256; ++nonce) {
        for (int b = 0; b < 8; ++b) header[116 + b] = static_cast<std::uint8_t>(nonce >> (8 * b));
        const twfast::Digest d = vm->Hash(header, 100);
        all.insert(all.end(), d.begin(), d.end());
    }
    EXPECT_EQ(one.checksum, twtest::hex(twfast::sha256(all)));
}

// The timed part hashes as a worker does: from height 240 on, `width` nonces in flight per
// thread, given or found by trial; below it one at a time. The checksum stays the same.
TEST(Tool, BenchHashesWithTheWorkersWidth) {
    struct Case {
        std::vector<std::string> args;
        std::string width;     // a regular expression for the width line
        std::uint64_t hashes;  // the count is a multiple of this
        bool dataset;          // the height reads the dataset: the checksum is that of height 240
    };
    const Case cases[] = {
        {{"--width", "3"}, "3 hashes in flight per thread, together \\(set by --width\\)", 3, true},
        {{"--width", "4", "--threads", "1", "--height", "240"},
         "4 hashes in flight per thread, together \\(set by --width\\)",
         4,
         true},
        {{"--width", "1", "--threads", "2"}, "1 hash in flight per thread, together \\(set by --width\\)", 1, true},
        {{"--threads", "1", "--height", "240"},
         "(1 hash|(2|3|4|6|8|12|16) hashes) in flight per thread, (together|staggered) \\(by trial\\)",
         1,
         true},
        {{"--width", "4", "--height", "239"},
         "1 hash in flight per thread \\(below height 240 every hash goes alone\\)",
         1,
         false},
    };
    const std::string checksum = bench({"--threads", "1", "--height", "240", "--width", "1"}).checksum;
    for (const auto& c : cases) {
        const BenchRun b = bench(c.args);
        const std::string name = ::testing::PrintToString(c.args);
        EXPECT_TRUE(std::regex_match(b.width, std::regex(c.width))) << name << ": " << b.width;
        EXPECT_GE(b.hashes, c.hashes) << name;
        EXPECT_EQ(b.hashes % c.hashes, 0u) << name;
        EXPECT_EQ(b.checksum == checksum, c.dataset) << name;
    }
}

TEST(Tool, Help) {
    const ToolRun r = runTool({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--batch"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

}  // namespace
