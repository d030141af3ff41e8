// Runs a built program as a user would, through the shell with its standard input, output
// and error in files, and keeps what it printed and how it ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qeltest {

struct programRun {
    int Status = -1;  // the exit status, -1 when the program did not exit by itself
    std::string Out, Err;
};

inline std::string readWholeFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One shell word that stands for `s` exactly.
inline std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs `command` (the program and its arguments, each passed as one word) with `input` on
// its standard input.
inline programRun runProgram(const std::vector<std::string>& command, const std::string& input = "") {
    namespace fs = std::filesystem;
    static int runs = 0;
    const fs::path dir = fs::temp_directory_path() /
                         ("qel-test-run-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
    fs::create_directories(dir);
    std::ofstream(dir / "in", std::ios::binary) << input;
    std::string cmd;
#ifdef TOV_TEST_EMULATOR
    cmd = TOV_TEST_EMULATOR " ";  // a cross build's programs run under the emulator its tests run under
#endif
    for (const auto& word : command) cmd += shellQuote(word) + ' ';
    for (const auto& [redirect, file] : {std::pair{"<", "in"}, std::pair{" >", "out"}, std::pair{" 2>", "err"}}) {
        cmd += redirect;
        cmd += shellQuote(dir / file);
    }
    const int rc = std::system(cmd.c_str());
    programRun r;
    r.Status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.Out = readWholeFile(dir / "out");
    r.Err = readWholeFile(dir / "err");
    fs::remove_all(dir);
    return r;
}

}  // namespace qeltest
