// The tidewarp-hash tool, run as a separate process.
#include <gtest/gtest.h>
#include <sched.h>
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
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out, v["digest"].get<std::string>() + "\n");
        EXPECT_EQ(r.Err, "");
        if (v["height"] == "0") break;  // one run per kind is enough; the batch covers the rest
    }
    const ToolRun r = runTool({"--seed=", "--header=", "--height=1", "--aes=portable"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    for (const auto& v : digestVectors()) {
        if (v["seed"] == "" && v["header"] == "" && v["height"] == "1") {
            EXPECT_EQ(r.Out, v["digest"].get<std::string>() + "\n");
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
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, want);
    // The same through each executor the processor runs.
    for (twfast::Executor e : twfast::AvailableExecutors()) {
        const ToolRun x = runTool({"--batch", "--exec", std::string(twfast::ExecutorName(e))}, input);
        EXPECT_EQ(x.Status, 0) << x.Err;
        EXPECT_EQ(x.Out, want) << twfast::ExecutorName(e);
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
        EXPECT_EQ(r.Status, 2) << c.name;
        EXPECT_EQ(r.Out, "") << c.name;
        ASSERT_FALSE(r.Err.empty()) << c.name;
        EXPECT_EQ(r.Err.find('\n'), r.Err.size() - 1) << c.name << ": " << r.Err;
    }
}

// A pool feeds the tool one share per line: a bad line is answered in its place, naming
// its number, and every line after it is still answered.
TEST(Tool, BatchAnswersABadLineInItsPlaceAndGoesOn) {
    const std::string digest = runTool({"--seed", "", "--header", "", "--height", "1"}).Out;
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
    EXPECT_EQ(r.Status, 3);
    EXPECT_EQ(r.Out, digest +
                         "error: line 2: bad hex in header\n"
                         "error: line 4: expected \"SEEDHEX HEADERHEX HEIGHT\"\n"
                         "error: line 5: bad hex in seed\n"
                         "error: line 6: height is not an unsigned 64-bit number\n"
                         "error: line 7: height is not an unsigned 64-bit number\n"
                         "error: line 8: expected \"SEEDHEX HEADERHEX HEIGHT\"\n" +
                         digest);
    EXPECT_EQ(r.Err, "tidewarp-hash: 6 of 8 lines refused\n");
}

TEST(Tool, VersionAndInfo) {
    const ToolRun v = runTool({"--version"});
    EXPECT_EQ(v.Status, 0);
    EXPECT_TRUE(std::regex_match(v.Out, std::regex("tidewarp-hash [0-9]+\\.[0-9]+\n"))) << v.Out;

    // The report names the variants in force, the default ones and those chosen.
    const ToolRun best = runTool({"--info"});
    EXPECT_EQ(best.Status, 0) << best.Err;
    EXPECT_EQ(best.Err, "");
    const std::string aes(twfast::AesPathName(twfast::AvailableAesPaths().back()));
    EXPECT_NE(best.Out.find("\naes path: " + aes + " "), std::string::npos) << best.Out;
    EXPECT_NE(best.Out.find("\nexecutor: " + std::string(twfast::ExecutorName(twfast::BestExecutor())) + " "),
              std::string::npos)
        << best.Out;
    for (const char* line : {"cpu: ", "cores: ", "huge pages: "}) {
        EXPECT_NE(best.Out.find(std::string("\n") + line), std::string::npos) << line << "\n" << best.Out;
    }
    const ToolRun portable = runTool({"--info", "--aes", "portable", "--exec", "interpreter"});
    EXPECT_EQ(portable.Status, 0) << portable.Err;
    EXPECT_NE(portable.Out.find("\naes path: portable "), std::string::npos) << portable.Out;
    EXPECT_NE(portable.Out.find("\nexecutor: interpreter "), std::string::npos) << portable.Out;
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
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::smatch m;
    BenchRun b;
    if (std::regex_search(r.Out, m, std::regex("\nchecksum: ([0-9a-f]{64}) \\(256 digests\\)\n"))) b.checksum = m[1];
    if (std::regex_search(r.Out, m, std::regex("\nwidth: ([^\n]*)\nhashrate: "))) b.width = m[1];
    if (std::regex_search(r.Out, m, std::regex("\nhashrate: [0-9.]+ H/s \\(([0-9]+) hashes in "))) {
        b.hashes = std::stoull(m[1]);
    }
    EXPECT_FALSE(b.checksum.empty()) << r.Out;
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
    EXPECT_EQ(r.Status, 0);
    EXPECT_NE(r.Out.find("--batch"), std::string::npos);
    EXPECT_EQ(r.Err, "");
}

// The CPUs of this test's affinity mask, ascending: those the tool may be given.
std::vector<unsigned> testCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<unsigned> out;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    return out;
}

std::string firstLineOf(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The lines of `text`, without their line ends.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The report ends with the caches and the CPUs of the process, after every earlier line in
// its place; the CPUs are those of the affinity mask it was started with.
TEST(Tool, InfoEndsWithTheCachesAndTheCpusOfTheProcess) {
#ifdef TOV_TEST_EMULATOR
    GTEST_SKIP() << "taskset is the build machine's program, which the emulator cannot run";
#endif
    const std::vector<unsigned> cpus = testCpus();
    ASSERT_FALSE(cpus.empty());
    struct Case {
        std::string mask;  // for taskset -c
        std::string line;  // the line after "cpus: N of M online "
    };
    std::vector<Case> cases = {{std::to_string(cpus[0]), "1 of [0-9]+ online \\(" + std::to_string(cpus[0]) + "\\)"}};
    if (cpus.size() >= 3) {
        const std::string a = std::to_string(cpus[0]), b = std::to_string(cpus[1]), c = std::to_string(cpus[2]);
        const std::string run = cpus[1] == cpus[0] + 1 ? a + "-" + b : a + "," + b;
        cases.push_back({a + "," + b, "2 of [0-9]+ online \\(" + run + "\\)"});
        cases.push_back({a + "," + c, "2 of [0-9]+ online \\(" + a + "," + c + "\\)"});
    }
    const std::vector<std::string> order = {"tidewarp-hash ", "cpu: ",      "cpu features: ", "cores: ",
                                            "aes path: ",     "executor: ", "dataset: ",      "scratchpad: ",
                                            "huge pages: ",   "l2 cache: ", "l3 cache: ",     "cpus: "};
    const std::regex l2("l2 cache: (unknown|[0-9]+ (bytes|KiB|MiB) per core( \\(from sysconf\\))?)");
    const std::regex l3(
        "l3 cache: (unknown|[0-9]+ (bytes|KiB|MiB) \\(from sysconf\\)|[0-9]+ (bytes|KiB|MiB) \\(1 cache, shared by "
        "cpus: [0-9,-]+\\)|[0-9]+ (bytes|KiB|MiB) \\([0-9]+ caches, shared by cpus:( [0-9,-]+)+\\))");
    for (const Case& c : cases) {
        const ToolRun r = qeltest::runProgram({"taskset", "-c", c.mask, tool, "--info"});
        ASSERT_EQ(r.Status, 0) << c.mask << ": " << r.Err;
        const std::vector<std::string> lines = linesOf(r.Out);
        ASSERT_EQ(lines.size(), order.size()) << r.Out;
        for (std::size_t k = 0; k < order.size(); ++k) EXPECT_TRUE(lines[k].starts_with(order[k])) << lines[k];
        EXPECT_TRUE(std::regex_match(lines[9], l2)) << lines[9];
        EXPECT_TRUE(std::regex_match(lines[10], l3)) << lines[10];
        EXPECT_TRUE(std::regex_match(lines[11], std::regex("cpus: " + c.line))) << c.mask << ": " << lines[11];
        EXPECT_TRUE(lines[3].starts_with("cores: " + c.line.substr(0, 2) + "available to this process")) << lines[3];
    }

    // Where the system describes the first CPU's caches, the report says what it says: a
    // single CPU is on one L3.
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpus[0]) + "/cache/";
    for (int index = 0; index < 8; ++index) {
        const std::string at = dir + "index" + std::to_string(index) + "/";
        const std::string level = firstLineOf(at + "level"), size = firstLineOf(at + "size");
        if ((level != "2" && level != "3") || firstLineOf(at + "type") == "Instruction") continue;
        if (size.size() < 2 || size.back() != 'K') continue;
        const std::uint64_t kib = std::stoull(size.substr(0, size.size() - 1));
        const std::string shown = kib % 1024 == 0 ? std::to_string(kib / 1024) + " MiB" : std::to_string(kib) + " KiB";
        const std::string want = level == "2"
                                     ? "l2 cache: " + shown + " per core\n"
                                     : "l3 cache: " + shown +
                                           " (1 cache, shared by cpus: " + firstLineOf(at + "shared_cpu_list") + ")\n";
        const ToolRun r = qeltest::runProgram({"taskset", "-c", std::to_string(cpus[0]), tool, "--info"});
        EXPECT_NE(r.Out.find("\n" + want), std::string::npos) << want << r.Out;
    }
}

// A list of thread counts times each in turn, in the order given, at one width: a line per
// count after the checksum, which stays that of a single count.
TEST(Tool, BenchTimesEachCountOfAThreadList) {
    struct Case {
        std::vector<std::string> args;
        std::string counts;    // as the first line names them
        std::string width;     // a regular expression for the width line
        std::uint64_t hashes;  // each count is a multiple of this
        std::vector<unsigned> threads;
        bool dataset;  // the height reads the dataset: the checksum is that of height 240
    };
    const Case cases[] = {
        {{"--threads", "2,1", "--height", "100"},
         "2 and 1 threads",
         "1 hash in flight per thread \\(below height 240 every hash goes alone\\)",
         1,
         {2, 1},
         false},
        {{"--threads=1,2,3", "--height", "240", "--width", "2"},
         "1, 2 and 3 threads",
         "2 hashes in flight per thread, together \\(set by --width\\)",
         2,
         {1, 2, 3},
         true},
        {{"--threads", "1,2", "--height", "240"},
         "1 and 2 threads",
         "(1 hash|(2|3|4|6|8|12|16) hashes) in flight per thread, (together|staggered) \\(by trial on 2 threads\\)",
         1,
         {1, 2},
         true},
    };
    const std::string below = bench({"--threads", "1", "--height", "100"}).checksum;
    const std::string at = bench({"--threads", "1", "--height", "240", "--width", "1"}).checksum;
    const std::string number = "[0-9]+\\.[0-9]";
    for (const Case& c : cases) {
        const std::string name = ::testing::PrintToString(c.args);
        std::vector<std::string> args = {"--bench", "--seconds", "0.2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = runTool(args);
        ASSERT_EQ(r.Status, 0) << name << ": " << r.Err;
        EXPECT_EQ(r.Err, "") << name;
        const std::vector<std::string> lines = linesOf(r.Out);
        ASSERT_EQ(lines.size(), 3 + c.threads.size()) << name << "\n" << r.Out;
        EXPECT_TRUE(std::regex_match(lines[0], std::regex("bench: height [0-9]+, " + c.counts +
                                                          ", 0.2 s each, aes path [a-z0-9]+, executor [a-z]+, "
                                                          "[a-z]+ dataset, [a-z-]+ scratchpad")))
            << name << ": " << lines[0];
        EXPECT_EQ(lines[1], "checksum: " + (c.dataset ? at : below) + " (256 digests)") << name;
        EXPECT_TRUE(std::regex_match(lines[2], std::regex("width: " + c.width))) << name << ": " << lines[2];
        for (std::size_t k = 0; k < c.threads.size(); ++k) {
            const unsigned n = c.threads[k];
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[3 + k], m,
                                         std::regex("hashrate: " + number + " H/s with " + std::to_string(n) +
                                                    (n == 1 ? " thread" : " threads") + " \\(([0-9]+) hashes in " +
                                                    "[0-9]+\\.[0-9]{2} s, " + number + " H/s per thread\\)")))
                << name << ": " << lines[3 + k];
            const std::uint64_t hashes = std::stoull(m[1]);
            EXPECT_GE(hashes, n * c.hashes) << name << ": " << lines[3 + k];
            EXPECT_EQ(hashes % c.hashes, 0u) << name << ": " << lines[3 + k];
        }
    }
}

// Every count of a list is checked before anything runs; one bad count is named in the
// tool's one line, with exit status 2.
TEST(Tool, BenchRefusesABadThreadList) {
    const std::pair<const char*, const char*> cases[] = {
        {"1,,2", "--threads lists \"\", not a whole number from 1 to 1024"},
        {"1,2,", "--threads lists \"\", not a whole number from 1 to 1024"},
        {",1", "--threads lists \"\", not a whole number from 1 to 1024"},
        {"1,0", "--threads lists \"0\", not a whole number from 1 to 1024"},
        {"2,1025", "--threads lists \"1025\", not a whole number from 1 to 1024"},
        {"1, 2", "--threads lists \" 2\", not a whole number from 1 to 1024"},
        {"1,+2", "--threads lists \"+2\", not a whole number from 1 to 1024"},
        {"1,2x", "--threads lists \"2x\", not a whole number from 1 to 1024"},
        {"4,2,4", "--threads lists \"4\" twice"},
        {"0", "--threads is not a whole number from 1 to 1024"},
    };
    for (const auto& [list, message] : cases) {
        const ToolRun r = runTool({"--bench", "--seconds", "0.2", "--threads", list});
        EXPECT_EQ(r.Status, 2) << list;
        EXPECT_EQ(r.Out, "") << list;
        EXPECT_EQ(r.Err, std::string("tidewarp-hash: ") + message + "\n") << list;
    }
}

}  // namespace
