// The tidewarp-hash tool, run as a separate process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support.h"
#include "twfast/tidewarp.h"

namespace {

namespace fs = std::filesystem;

const std::string tool = TOV_BINARY_DIR "/tools/tidewarp-hash/tidewarp-hash";

struct ToolRun {
    int status = -1;
    std::string out, err;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the tool with `args`, feeding `input` on standard input.
ToolRun runTool(const std::vector<std::string>& args, const std::string& input = "") {
    const fs::path dir = fs::temp_directory_path() / ("tidewarp-hash-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "in", std::ios::binary) << input;
    std::string cmd = quote(tool);
    for (const auto& a : args) {
        cmd += ' ';
        cmd += quote(a);
    }
    cmd += " <" + quote(dir / "in") + " >" + quote(dir / "out") + " 2>" + quote(dir / "err");
    const int rc = std::system(cmd.c_str());
    ToolRun r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = readFile(dir / "out");
    r.err = readFile(dir / "err");
    fs::remove_all(dir);
    return r;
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
        {"batch: bad hex", {"--batch"}, "c0ffee 0x00 1\n"},
        {"batch: two fields", {"--batch"}, "c0ffee 00\n"},
        {"batch: bad height", {"--batch"}, "c0ffee 00 +1\n"},
    };
    for (const auto& c : cases) {
        const ToolRun r = runTool(c.args, c.input);
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        ASSERT_FALSE(r.err.empty()) << c.name;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": " << r.err;
    }
    // Lines before a bad one have been answered.
    const ToolRun r = runTool({"--batch"}, "- - 1\nzz - 1\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.size(), 65u);
    EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
}

TEST(Tool, Help) {
    const ToolRun r = runTool({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--batch"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

}  // namespace
