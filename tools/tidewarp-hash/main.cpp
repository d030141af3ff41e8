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

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> seedText, headerText, heightText, aesName, execName, threadsText, secondsText, widthText,
        datasetName, scratchName;
    bool batch = false, bench = false, info = false;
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
            (arg == "--batch" ? batch : arg == "--bench" ? bench : info) = true;
            continue;
        }
        std::optional<std::string> value;
        if (const qel::nameValue split = qel::splitNameValue(arg); arg.rfind("--", 0) == 0 && split.Value) {
            value = std::string(*split.Value);
            arg.resize(split.Name.size());
        }
        std::optional<std::string>* target = nullptr;
        if (arg == "--seed") target = &seedText;
        else if (arg == "--header") target = &headerText;
        else if (arg == "--height") target = &heightText;
        else if (arg == "--aes") target = &aesName;
        else if (arg == "--exec") target = &execName;
        else if (arg == "--dataset") target = &datasetName;
        else if (arg == "--scratch") target = &scratchName;
        else if (arg == "--threads") target = &threadsText;
        else if (arg == "--seconds") target = &secondsText;
        else if (arg == "--width") target = &widthText;
        else badInput("unknown option " + arg + " (see --help)");
        if (!value) {
            if (i + 1 >= argc) badInput("option " + arg + " needs a value");
            value = argv[++i];
        }
        *target = *value;
    }
    if (batch + bench + info > 1) badInput("--batch, --bench and --info go one at a time");
    if ((threadsText || secondsText) && !bench) badInput("--threads and --seconds go with --bench");
    if (widthText && !bench) badInput("--width goes with --bench");

    // How every VM of this run hashes: the engine's best, unless --aes or --exec say otherwise.
    twfast::VMOptions engineOptions;
    if (aesName) {
        const auto path = twfast::aesPathFromName(*aesName);
        if (!path) badInput("unknown AES path " + *aesName + " (portable, aesni, vaes256, vaes512 or armv8)");
        const auto paths = twfast::availableAesPaths();
        if (std::find(paths.begin(), paths.end(), *path) == paths.end())
            badInput("this processor cannot run the AES path " + *aesName);
        engineOptions.aes = *path;
    }
    engineOptions.dataset = twfast::bestDatasetMode(engineOptions.aes);
    engineOptions.scratch = twfast::bestScratchMode(engineOptions.aes);
    if (datasetName) {
        const auto mode = twfast::datasetModeFromName(*datasetName);
        if (!mode) badInput("unknown dataset mode " + *datasetName + " (stored or computed)");
        engineOptions.dataset = *mode;
    }
    if (scratchName) {
        const auto mode = twfast::scratchModeFromName(*scratchName);
        if (!mode) badInput("unknown scratchpad mode " + *scratchName + " (filled or on-demand)");
        engineOptions.scratch = *mode;
    }

    if (execName) {
        const auto exec = twfast::executorFromName(*execName);
        if (!exec) badInput("unknown executor " + *execName + " (interpreter or jit)");
        const auto execs = twfast::availableExecutors();
        if (std::find(execs.begin(), execs.end(), *exec) == execs.end())
            badInput("this processor cannot run the executor " + *execName);
        engineOptions.executor = *exec;
    }

    if (info) {
        if (seedText || headerText || heightText) badInput("--info takes no --seed, --header or --height");
        printInfo(engineOptions);
        return 0;
    }
    if (bench) {
        if (seedText || headerText) badInput("--bench takes no --seed or --header");
        benchOptions o;
        o.vm = engineOptions;
        o.threads = availableCpus();
        if (threadsText && threadsText->find(',') != std::string::npos) {
            o.threadCounts = parseThreadList(*threadsText);
            o.threads = *std::max_element(o.threadCounts.begin(), o.threadCounts.end());
        } else if (threadsText) {
            const auto n = parseHeight(*threadsText);
            if (!n || *n < 1 || *n > maxBenchThreads) badInput("--threads is not a whole number from 1 to 1024");
            o.threads = static_cast<unsigned>(*n);
        }
        if (secondsText) {
            const auto s = parseSeconds(*secondsText);
            if (!s) badInput("--seconds is not a number of seconds above 0, at most 86400");
            o.seconds = *s;
        }
        if (heightText) {
            const auto h = parseHeight(*heightText);
            if (!h) badInput("--height is not an unsigned 64-bit number");
            o.height = *h;
        }
        if (widthText) {
            const auto w = parseHeight(*widthText);
            if (!w || *w < 1 || *w > twfast::maxBatch) badInput("--width is not a whole number from 1 to 16");
            o.width = static_cast<std::size_t>(*w);
        }
        return runBench(o);
    }
    if (batch) {
        if (seedText || headerText || heightText) badInput("--batch takes no --seed, --header or --height");
        return runBatch(std::cin, engineOptions);
    }
    if (!seedText) badInput("missing option --seed");
    if (!headerText) badInput("missing option --header");
    if (!heightText) badInput("missing option --height");
    const auto seed = qel::decodeHex(*seedText);
    if (!seed) badInput("bad hex in --seed");
    const auto header = qel::decodeHex(*headerText);
    if (!header) badInput("bad hex in --header");
    const auto height = parseHeight(*heightText);
    if (!height) badInput("--height is not an unsigned 64-bit number");
    VMs vms(engineOptions);
    std::printf("%s\n", hashOne(vms, *seed, *header, *height).c_str());
    return 0;
}
