// tidewarp-hash: the Tidewarp digest of a header under a seed at a height.
//
//   tidewarp-hash --seed HEX --header HEX --height N [--aes PATH] [--exec NAME]
//   tidewarp-hash --batch < lines of "SEEDHEX HEADERHEX HEIGHT"
//
// Bad input gives one line on standard error and exit status 2.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "twfast/tidewarp.h"

namespace {

constexpr const char* usage =
    "Usage: tidewarp-hash --seed HEX --header HEX --height N\n"
    "       tidewarp-hash --batch\n"
    "\n"
    "Prints the Tidewarp digest of a header, as 64 lower-case hex digits.\n"
    "\n"
    "  --seed HEX     the job's seed (an empty value is allowed)\n"
    "  --header HEX   the block header (an empty value is allowed)\n"
    "  --height N     the block height, an unsigned 64-bit decimal number\n"
    "  --batch        read lines \"SEEDHEX HEADERHEX HEIGHT\" from standard input and print\n"
    "                 one digest per line; a lone \"-\" stands for an empty hex field\n"
    "  --aes PATH     AES implementation: portable, aesni, vaes256 or vaes512\n"
    "                 (default: the best this processor runs)\n"
    "  --exec NAME    program executor: interpreter or jit (default: jit where the\n"
    "                 processor runs it; the portable AES path always interprets)\n"
    "  --help         show this text\n";

[[noreturn]] void fail(int status, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "tidewarp-hash: %s\n", message.c_str());
    std::exit(status);
}

[[noreturn]] void badInput(const std::string& message) { fail(2, message); }

std::optional<std::vector<std::uint8_t>> parseHex(std::string_view s) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (s.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint64_t> parseHeight(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::string toHex(const twfast::Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s(64, '0');
    for (std::size_t i = 0; i < d.size(); ++i) {
        s[2 * i] = digits[d[i] >> 4];
        s[2 * i + 1] = digits[d[i] & 15];
    }
    return s;
}

// How every VM of this run hashes: the engine's best, unless --aes or --exec say otherwise.
twfast::VMOptions engineOptions;

// VMs by seed bytes, so that a list of vectors builds one VM per seed; the datasets are
// shared through the engine's own cache.
class VMs {
public:
    twfast::VM& forSeed(const std::vector<std::uint8_t>& seed) {
        const std::string key(seed.begin(), seed.end());
        if (auto it = vms_.find(key); it != vms_.end()) return *it->second;
        if (vms_.size() >= maxVMs) vms_.clear();
        auto vm = twfast::NewVM(twfast::DeriveParams(seed), engineOptions);
        if (!vm) fail(1, "out of memory");
        return *vms_.emplace(key, std::move(vm)).first->second;
    }

private:
    static constexpr std::size_t maxVMs = 16;
    std::map<std::string, std::unique_ptr<twfast::VM>> vms_;
};

std::string hashOne(VMs& vms, const std::vector<std::uint8_t>& seed, const std::vector<std::uint8_t>& header,
                    std::uint64_t height) {
    const twfast::Digest d = vms.forSeed(seed).Hash(header, height);
    if (d == twfast::FailedDigest) fail(1, "out of memory for the dataset");
    return toHex(d);
}

int runBatch() {
    VMs vms;
    std::string line;
    std::uint64_t lineNo = 0;
    while (std::getline(std::cin, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        while (true) {
            const auto start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const auto end = rest.find_first_of(" \t");
            fields.push_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end);
        }
        if (fields.empty()) continue;  // blank line
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (fields.size() != 3) badInput(where + "expected \"SEEDHEX HEADERHEX HEIGHT\"");
        auto field = [&](std::string_view f, const char* what) {
            if (f == "-") return std::vector<std::uint8_t>{};
            auto bytes = parseHex(f);
            if (!bytes) badInput(where + "bad hex in " + what);
            return *bytes;
        };
        const auto seed = field(fields[0], "seed");
        const auto header = field(fields[1], "header");
        const auto height = parseHeight(fields[2]);
        if (!height) badInput(where + "height is not an unsigned 64-bit number");
        std::string out = hashOne(vms, seed, header, *height);
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    if (std::cin.bad()) fail(1, "cannot read standard input");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> seedText, headerText, heightText, aesName, execName;
    bool batch = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--batch") {
            batch = true;
            continue;
        }
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        std::optional<std::string>* target = nullptr;
        if (arg == "--seed") target = &seedText;
        else if (arg == "--header") target = &headerText;
        else if (arg == "--height") target = &heightText;
        else if (arg == "--aes") target = &aesName;
        else if (arg == "--exec") target = &execName;
        else badInput("unknown option " + arg + " (see --help)");
        if (!value) {
            if (i + 1 >= argc) badInput("option " + arg + " needs a value");
            value = argv[++i];
        }
        *target = *value;
    }

    if (aesName) {
        const auto path = twfast::aesPathFromName(*aesName);
        if (!path) badInput("unknown AES path " + *aesName + " (portable, aesni, vaes256 or vaes512)");
        const auto paths = twfast::availableAesPaths();
        if (std::find(paths.begin(), paths.end(), *path) == paths.end())
            badInput("this processor cannot run the AES path " + *aesName);
        engineOptions.aes = *path;
    }

    if (execName) {
        const auto exec = twfast::executorFromName(*execName);
        if (!exec) badInput("unknown executor " + *execName + " (interpreter or jit)");
        const auto execs = twfast::availableExecutors();
        if (std::find(execs.begin(), execs.end(), *exec) == execs.end())
            badInput("this processor cannot run the executor " + *execName);
        engineOptions.executor = *exec;
    }

    if (batch) {
        if (seedText || headerText || heightText) badInput("--batch takes no --seed, --header or --height");
        return runBatch();
    }
    if (!seedText) badInput("missing option --seed");
    if (!headerText) badInput("missing option --header");
    if (!heightText) badInput("missing option --height");
    const auto seed = parseHex(*seedText);
    if (!seed) badInput("bad hex in --seed");
    const auto header = parseHex(*headerText);
    if (!header) badInput("bad hex in --header");
    const auto height = parseHeight(*heightText);
    if (!height) badInput("--height is not an unsigned 64-bit number");
    VMs vms;
    std::printf("%s\n", hashOne(vms, *seed, *header, *height).c_str());
    return 0;
}
