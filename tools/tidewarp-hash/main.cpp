// tidewarp-hash: the Tidewarp digest of a header under a seed at a height, for pools that
// verify shares and for debugging; also the machine's hash rate and what it offers.
//
//   tidewarp-hash --seed HEX --header HEX --height N [--aes PATH] [--exec NAME] [--dataset MODE] [--scratch MODE]
//   tidewarp-hash --batch < lines of "SEEDHEX HEADERHEX HEIGHT"
//   tidewarp-hash --bench [--threads N[,N...]] [--seconds S] [--height N] [--width N]
//   tidewarp-hash --info | --version
//
// A bad command line gives one line on standard error and exit status 2; --batch answers
// a bad line in its place and goes on (exit status 3).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch.h"
#include "bench.h"
#include "common/flag.h"
#include "common/hex.h"
#include "info.h"
#include "text.h"
#include "twfast/tidewarp.h"
#include "vms.h"

using namespace twhash;

namespace {

constexpr const char* usage =
    "Usage: tidewarp-hash --seed HEX --header HEX --height N\n"
    "       tidewarp-hash --batch\n"
    "       tidewarp-hash --bench [--threads N] [--seconds S] [--height N] [--width N]\n"
    "       tidewarp-hash --info | --version\n"
    "\n"
    "Prints the Tidewarp digest of a header, as 64 lower-case hex digits.\n"
    "\n"
    "  --seed HEX     the job's seed (an empty value is allowed)\n"
    "  --header HEX   the block header (an empty value is allowed)\n"
    "  --height N     the block height, an unsigned 64-bit decimal number\n"
    "  --batch        read lines \"SEEDHEX HEADERHEX HEIGHT\" from standard input and print\n"
    "                 one digest per line; a lone \"-\" stands for an empty hex field; a bad\n"
    "                 line is answered by \"error: line N: reason\" and the exit status is 3\n"
    "  --bench        hash for a while on every core (or --threads N) and print the hash\n"
    "                 rate, with a checksum of 256 fixed digests to compare between machines\n"
    "                 (--seconds S, default 10; --height N, default 300); from height 240 on each\n"
    "                 thread hashes --width N nonces at a time, 1 to 16, as a miner's worker does\n"
    "                 (default: the best width of a short trial)\n"
    "                 --threads N,N,... times each count in turn, one hash rate line each,\n"
    "                 all at the width chosen for the most of them\n"
    "  --info         the processor, the engine's AES path and executor, huge pages, cores\n"
    "                 (then the L2 and L3 caches and the CPUs this process may use)\n"
    "  --version      the version\n"
    "  --aes PATH     AES implementation: portable, aesni, vaes256, vaes512 or armv8\n"
    "                 (default: the best this processor runs)\n"
    "  --exec NAME    program executor: interpreter or jit (default: jit where the\n"
    "                 processor runs it; the portable AES path always interprets)\n"
    "  --dataset MODE dataset words from height 240 on: stored (the 64 MiB dataset) or\n"
    "                 computed (each word encrypted when it is read); default: computed\n"
    "                 on a hardware AES path, stored on the portable one\n"
    "  --scratch MODE the scratchpad: filled (all 2 MiB by every hash) or on-demand (a\n"
    "                 block made when first touched); default: filled\n"
    "  --help         show this text\n";

[[noreturn]] void badInput(const std::string& message) { fail(exitBadInput, message); }

// A positive number of seconds, at most a day.
std::optional<double> parseSeconds(const std::string& s) {
    if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v) || v <= 0 || v > 86400) return std::nullopt;
    return v;
}

// A list of thread counts, "1,2,4,8": each from 1 to maxBenchThreads, none twice. A
// bad one ends the run with its own line.
std::vector<unsigned> parseThreadList(const std::string& text) {
    std::vector<unsigned> out;
    std::string_view rest = text;
    for (bool more = true; more;) {
        const std::size_t comma = rest.find(',');
        more = comma != std::string_view::npos;
        const std::string_view item = rest.substr(0, comma);
        rest = more ? rest.substr(comma + 1) : std::string_view();
        const auto n = parseHeight(item);
        if (!n || *n < 1 || *n > maxBenchThreads)
            badInput("--threads lists \"" + std::string(item) + "\", not a whole number from 1 to 1024");
        if (std::find(out.begin(), out.end(), *n) != out.end())
            badInput("--threads lists \"" + std::string(item) + "\" twice");
        out.push_back(static_cast<unsigned>(*n));
    }
    return out;
}

// The command line as given: the text of each option with a value, and the mode.
struct commandLine {
    std::optional<std::string> SeedText, HeaderText, HeightText, AesName, ExecName, ThreadsText, SecondsText, WidthText,
        DatasetName, ScratchName;
    bool Batch = false, Bench = false, Info = false;
};

// Where the value of option `name` goes; ends the tool for a name that is no option.
std::optional<std::string>& valueOf(commandLine& c, const std::string& name) {
    if (name == "--seed") return c.SeedText;
    if (name == "--header") return c.HeaderText;
    if (name == "--height") return c.HeightText;
    if (name == "--aes") return c.AesName;
    if (name == "--exec") return c.ExecName;
    if (name == "--dataset") return c.DatasetName;
    if (name == "--scratch") return c.ScratchName;
    if (name == "--threads") return c.ThreadsText;
    if (name == "--seconds") return c.SecondsText;
    if (name == "--width") return c.WidthText;
    badInput("unknown option " + name + " (see --help)");
}

// Reads the arguments into `c`, each value given as --name=value or as the next
// argument. --help and --version are answered where they come: the exit status, then.
std::optional<int> readCommandLine(int argc, char** argv, commandLine& c) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("%s\n", versionLine().c_str());
            return 0;
        }
        if (arg == "--batch" || arg == "--bench" || arg == "--info") {
            (arg == "--batch" ? c.Batch : arg == "--bench" ? c.Bench : c.Info) = true;
            continue;
        }
        std::optional<std::string> value;
        if (const qel::nameValue split = qel::splitNameValue(arg); arg.rfind("--", 0) == 0 && split.Value) {
            value = std::string(*split.Value);
            arg.resize(split.Name.size());
        }
        std::optional<std::string>& target = valueOf(c, arg);
        if (!value) {
            if (i + 1 >= argc) badInput("option " + arg + " needs a value");
            value = argv[++i];
        }
        target = *value;
    }
    return std::nullopt;
}

// Ends the tool when the options do not go together.
void checkModes(const commandLine& c) {
    if (c.Batch + c.Bench + c.Info > 1) badInput("--batch, --bench and --info go one at a time");
    if ((c.ThreadsText || c.SecondsText) && !c.Bench) badInput("--threads and --seconds go with --bench");
    if (c.WidthText && !c.Bench) badInput("--width goes with --bench");
}

// How every VM of this run hashes: the engine's best, unless --aes, --exec, --dataset or
// --scratch say otherwise.
twfast::VMOptions engineOptionsOf(const commandLine& c) {
    twfast::VMOptions engineOptions;
    if (c.AesName) {
        const auto path = twfast::AesPathFromName(*c.AesName);
        if (!path) badInput("unknown AES path " + *c.AesName + " (portable, aesni, vaes256, vaes512 or armv8)");
        const auto paths = twfast::AvailableAesPaths();
        if (std::find(paths.begin(), paths.end(), *path) == paths.end())
            badInput("this processor cannot run the AES path " + *c.AesName);
        engineOptions.Aes = *path;
    }
    engineOptions.Dataset = twfast::BestDatasetMode(engineOptions.Aes);
    engineOptions.Scratch = twfast::BestScratchMode(engineOptions.Aes);
    if (c.DatasetName) {
        const auto mode = twfast::DatasetModeFromName(*c.DatasetName);
        if (!mode) badInput("unknown dataset mode " + *c.DatasetName + " (stored or computed)");
        engineOptions.Dataset = *mode;
    }
    if (c.ScratchName) {
        const auto mode = twfast::ScratchModeFromName(*c.ScratchName);
        if (!mode) badInput("unknown scratchpad mode " + *c.ScratchName + " (filled or on-demand)");
        engineOptions.Scratch = *mode;
    }
    if (c.ExecName) {
        const auto exec = twfast::ExecutorFromName(*c.ExecName);
        if (!exec) badInput("unknown executor " + *c.ExecName + " (interpreter or jit)");
        const auto execs = twfast::AvailableExecutors();
        if (std::find(execs.begin(), execs.end(), *exec) == execs.end())
            badInput("this processor cannot run the executor " + *c.ExecName);
        engineOptions.Executor = *exec;
    }
    return engineOptions;
}

// The settings of --bench: every CPU of the process for 10 s at height 300 and the width
// of the trial, unless the options say otherwise.
benchOptions benchOptionsOf(const commandLine& c, const twfast::VMOptions& engineOptions) {
    if (c.SeedText || c.HeaderText) badInput("--bench takes no --seed or --header");
    benchOptions o;
    o.Vm = engineOptions;
    o.Threads = availableCpus();
    if (c.ThreadsText && c.ThreadsText->find(',') != std::string::npos) {
        o.ThreadCounts = parseThreadList(*c.ThreadsText);
        o.Threads = *std::max_element(o.ThreadCounts.begin(), o.ThreadCounts.end());
    } else if (c.ThreadsText) {
        const auto n = parseHeight(*c.ThreadsText);
        if (!n || *n < 1 || *n > maxBenchThreads) badInput("--threads is not a whole number from 1 to 1024");
        o.Threads = static_cast<unsigned>(*n);
    }
    if (c.SecondsText) {
        const auto s = parseSeconds(*c.SecondsText);
        if (!s) badInput("--seconds is not a number of seconds above 0, at most 86400");
        o.Seconds = *s;
    }
    if (c.HeightText) {
        const auto h = parseHeight(*c.HeightText);
        if (!h) badInput("--height is not an unsigned 64-bit number");
        o.Height = *h;
    }
    if (c.WidthText) {
        const auto w = parseHeight(*c.WidthText);
        if (!w || *w < 1 || *w > twfast::MaxBatch) badInput("--width is not a whole number from 1 to 16");
        o.Width = static_cast<std::size_t>(*w);
    }
    return o;
}

// The digest of --seed, --header and --height, on its line.
int printDigest(const commandLine& c, const twfast::VMOptions& engineOptions) {
    if (!c.SeedText) badInput("missing option --seed");
    if (!c.HeaderText) badInput("missing option --header");
    if (!c.HeightText) badInput("missing option --height");
    const auto seed = qel::decodeHex(*c.SeedText);
    if (!seed) badInput("bad hex in --seed");
    const auto header = qel::decodeHex(*c.HeaderText);
    if (!header) badInput("bad hex in --header");
    const auto height = parseHeight(*c.HeightText);
    if (!height) badInput("--height is not an unsigned 64-bit number");
    VMs vms(engineOptions);
    std::printf("%s\n", hashOne(vms, *seed, *header, *height).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    commandLine c;
    if (const std::optional<int> done = readCommandLine(argc, argv, c)) return *done;
    checkModes(c);
    const twfast::VMOptions engineOptions = engineOptionsOf(c);
    if (c.Info) {
        if (c.SeedText || c.HeaderText || c.HeightText) badInput("--info takes no --seed, --header or --height");
        printInfo(engineOptions);
        return 0;
    }
    if (c.Bench) return runBench(benchOptionsOf(c, engineOptions));
    if (c.Batch) {
        if (c.SeedText || c.HeaderText || c.HeightText) badInput("--batch takes no --seed, --header or --height");
        return runBatch(std::cin, engineOptions);
    }
    return printDigest(c, engineOptions);
}
