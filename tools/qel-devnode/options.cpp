/*
 * Turns the command-line arguments into a nodeConfig and writes the help text. parseOptions walks
 * the arguments, takes each option as --name=value or as --name followed by its value, refuses
 * names outside knownOptions, and hands each pair to setOption. setOption checks the value with
 * parseWhole, parseSeconds or resolvable before storing it. The first failure stops the walk and
 * leaves its message in Error, while a help flag reached first returns at once. usageText builds
 * its limits section from the same constants the node and server use, so the text follows them.
 */
#include "tools/qel-devnode/options.h"
#include "tools/qel-devnode/server.h"

#include "common/flag.h"

#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace qel::devnode {

namespace {

// Upper bound, one day, for every option given in seconds.
constexpr double maxSeconds = 86400;

// The leading-digit test rejects empty text and any sign before from_chars runs. The whole text
// must be consumed, so "12x" fails, and a number too large for 64 bits fails through ec. A value
// outside lo..hi also fails: with hi 65535, "65536" gives nothing.
std::optional<std::uint64_t> parseWhole(std::string_view text, std::uint64_t lo, std::uint64_t hi) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
    return v;
}

// A leading dot is allowed, so ".5" gives 500 ms. Fixed format takes no exponent, so "1e3" stops
// early and fails the whole-text test. The result is rounded to the nearest millisecond: "0.0004"
// passes with lo 0 and becomes 0 ms. At most 86400000 ms comes out, which fits the cast.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text, double lo) {
    if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < lo || v > maxSeconds)
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(v * 1000)));
}

// Asks only whether the host resolves as a passive stream address, with service "0" so that no
// port matters. The result list is freed at once and nothing of it is kept.
bool resolvable(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), "0", &hints, &result) != 0) return false;
    ::freeaddrinfo(result);
    return true;
}

}  // namespace

std::string usageText() {
    using std::chrono::duration_cast;
    using std::chrono::minutes;
    // A default config, so the help shows the real default request timeout and worker expiry.
    const nodeConfig defaults;
    return "Usage: qel-devnode [options]\n"
           "A development node for tov-qel-engine: hands out Tidewarp jobs over HTTP and judges\n"
           "the shares that come back (GET /getwork, POST /submitwork, POST /heartbeat).\n"
           "\n"
           "  --listen ADDR               address to listen on (default 127.0.0.1)\n"
           "  --port N                    port to listen on, 0 picks a free one (default 8420)\n"
           "  --mode pool|solo            pool answers share verdicts, solo answers blocks (default pool)\n"
           "  --difficulty N              expected hashes per share, 1 or more (default 1000)\n"
           "  --block-difficulty N        expected hashes per block in pool mode, 1 or more (default 100000)\n"
           "  --height N                  height of the first job; 240 and above read the dataset (default 240)\n"
           "  --height-step N             added to the height for every new job (default 0)\n"
           "  --job-interval SECONDS      a new job every SECONDS, 0.1 or more (default 5)\n"
           "  --seed-every N              a new seed every N jobs, 1 or more (default 4)\n"
           "  --grace SECONDS             shares for a replaced job are still accepted this long (default 6)\n"
           "  --keep-jobs N               how many replaced jobs the grace applies to, 0 to 63 (default 3)\n"
           "  --summary-interval SECONDS  a summary of shares and hash rates every SECONDS (default 15)\n"
           "  --request-timeout SECONDS   a request must arrive whole within SECONDS of its first byte,\n" +
           fmt::format(
               "                              and each reply be sent within SECONDS, 0.1 or more (default {})\n",
               std::chrono::duration<double>(defaults.RequestTimeout).count()) +
           "  -h, --help                  print this text and exit\n"
           "\n"
           "Seconds may have a fraction (2.5). Bad values end the program with status 2.\n"
           "\n"
           "Limits that keep the node answering when clients misbehave:\n" +
           fmt::format("  - a request body may hold at most {} KiB as received (chunked bodies included);\n"
                       "    compressed request bodies (Content-Encoding) are refused with 415;\n"
                       "  - worker names and payout addresses longer than {} bytes are refused;\n"
                       "  - a worker not seen (getwork or heartbeat) for {} minutes is forgotten; when all\n"
                       "    {} extranonces are taken, the least recently seen worker idle for {} s\n"
                       "    makes room for a new name;\n"
                       "  - a summary lists the {} busiest workers and counts the others;\n"
                       "  - up to {} requests are served at once; a connection takes a thread only once its\n"
                       "    request head has arrived (or {} KiB of it) and its body (or {} KiB of it), and\n"
                       "    waits without one before that and between kept-alive requests; on SIGINT or\n"
                       "    SIGTERM open connections are closed at once;\n"
                       "  - new worker names and requests for unknown paths are logged, at most {} lines of\n"
                       "    each every {} s; the rest are counted.\n",
                       maxBodyBytes / 1024, maxNameBytes, duration_cast<minutes>(defaults.WorkerExpiry).count(),
                       maxWorkers, evictIdle.count(), summaryWorkers, serverThreads, waitingHeadBytes / 1024,
                       waitingBodyBytes / 1024, cappedLines, capWindow.count());
}

namespace {

constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();

// Checked before any value is read, so an unknown option never consumes the argument after it.
constexpr std::string_view knownOptions[] = {"listen",           "port",   "mode",        "difficulty",
                                             "block-difficulty", "height", "height-step", "job-interval",
                                             "seed-every",       "grace",  "keep-jobs",   "summary-interval",
                                             "request-timeout"};

// Sets option `name`, one of knownOptions, of `config` to `v`; the rule that `v` breaks,
// or nothing.
std::optional<std::string> setOption(nodeConfig& config, std::string_view name, std::string_view v) {
    if (name == "listen") {
        std::string host(v);
        // The empty host is refused before the lookup, because with AI_PASSIVE an empty name could
        // resolve to a wildcard address.
        if (host.empty() || !resolvable(host)) return "not an address to listen on";
        config.Listen = host;
    } else if (name == "port") {
        auto n = parseWhole(v, 0, 65535);
        if (!n) return "must be a port number from 0 to 65535";
        config.Port = static_cast<int>(*n);
    } else if (name == "mode") {
        if (v != "pool" && v != "solo") return "must be pool or solo";
        config.Solo = v == "solo";
    } else if (name == "difficulty" || name == "block-difficulty") {
        // Zero is refused here, so a share or block target always comes from a difficulty of at
        // least 1.
        auto n = parseWhole(v, 1, u64max);
        if (!n) return "must be a whole number from 1 to 18446744073709551615";
        (name == "difficulty" ? config.Difficulty : config.BlockDifficulty) = *n;
    } else if (name == "height" || name == "height-step") {
        auto n = parseWhole(v, 0, u64max);
        if (!n) return "must be a whole number from 0 to 18446744073709551615";
        (name == "height" ? config.Height : config.HeightStep) = *n;
    } else if (name == "seed-every") {
        auto n = parseWhole(v, 1, u64max);
        if (!n) return "must be a whole number, 1 or more";
        config.SeedEvery = *n;
    } else if (name == "keep-jobs") {
        // Capped at maxKeepJobs, 63 with 64 jobs remembered, so every job under grace is still
        // among the remembered ones.
        auto n = parseWhole(v, 0, maxKeepJobs);
        if (!n) return fmt::format("must be a whole number from 0 to {}", maxKeepJobs);
        config.KeepJobs = *n;
    } else if (name == "grace") {
        // The only seconds option that may be 0, meaning a replaced job earns nothing more.
        auto d = parseSeconds(v, 0);
        if (!d) return "must be a number of seconds from 0 to 86400";
        config.Grace = *d;
    } else {  // job-interval, summary-interval, request-timeout
        // These three share a floor of 0.1 s; below it a timer or timeout would fire almost
        // continuously.
        auto d = parseSeconds(v, 0.1);
        if (!d) return "must be a number of seconds from 0.1 to 86400";
        (name == "job-interval"       ? config.JobInterval
         : name == "summary-interval" ? config.SummaryInterval
                                      : config.RequestTimeout) = *d;
    }
    return std::nullopt;
}

}  // namespace

parsedOptions parseOptions(std::span<const std::string_view> args) {
    parsedOptions out;
    // Returns a copy of out with the message set. Config may already hold some of the options, so
    // callers must look at Error first, as main does.
    auto fail = [&](std::string message) {
        out.Error = std::move(message);
        return out;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Help counts only when reached before a bad argument: "--port x --help" ends with the
        // port error.
        if (arg == "-h" || arg == "--help" || arg == "-help") {
            out.Help = true;
            return out;
        }
        // Rejects a bare "--", a single-dash form such as "-p", and positional words.
        if (!arg.starts_with("--") || arg.size() == 2) return fail(fmt::format("unexpected argument \"{}\"", arg));
        const qel::nameValue option = qel::splitNameValue(arg.substr(2));
        const std::string_view name = option.Name;
        if (std::find(std::begin(knownOptions), std::end(knownOptions), name) == std::end(knownOptions))
            return fail(fmt::format("unknown option --{}", name));
        std::optional<std::string_view> v = option.Value;
        // With no value of its own, the next argument is taken whatever it is. "--port --mode"
        // therefore uses "--mode" as the port and fails that check.
        if (!v && i + 1 < args.size()) v = args[++i];
        if (!v) return fail(fmt::format("option --{} needs a value", name));
        // A repeated option is applied again, so its last value wins.
        if (const std::optional<std::string> rule = setOption(out.Config, name, *v))
            return fail(fmt::format("bad value \"{}\" for --{}: {}", *v, name, *rule));
    }
    return out;
}

}  // namespace qel::devnode
