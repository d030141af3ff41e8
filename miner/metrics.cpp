/*
 * Builds a snapshot of the miner's state and renders it two ways: as Prometheus text for /metrics
 * and as a JSON object for /summary. takeSnapshot copies the worker hash counters, the rates over
 * each window, the counters listed in counterRows, the submit-time buckets, the node and job
 * details, and the engine, huge-page and process figures into a metricsSnapshot; both renderers
 * then read only that snapshot. The counterRows table is what keeps the three in step:
 * takeSnapshot copies every counter through it, and both renderers pick their rows from it by
 * group or key. Huge-page figures come from a detached watcher thread once startHugePageWatch has
 * run; without that thread they are read from /proc on each call.
 */
#include "miner/metrics.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/shown.h"
#include "miner/http.h"
#include "miner/startup.h"
#include "miner/state.h"
#include "miner/width.h"
#include "twfast/tidewarp.h"

namespace qel {

namespace {

// The counters that both renderers show, one row each, in the order they show them: the
// metric (a row with the metric of the row above adds a sample to it), its help, the
// labels of its sample, where /summary puts it (in the object `Group`, or at the top
// level, under `Key`), the field of the snapshot that holds it and the counter of the
// miner's state that the snapshot takes it from.
struct counterRow {
    // Labels is the text between the braces of the sample, empty for a sample without labels;
    // Group empty means the counter sits at the top level of /summary, picked by Key.
    std::string_view Metric, Help, Labels;
    std::string_view Group, Key;
    // A pointer to member, so that takeSnapshot and the renderers reach the field as s.*Value.
    std::uint64_t metricsSnapshot::*Value;
    // A pointer to member of minerState, loaded relaxed by takeSnapshot.
    const std::atomic<std::uint64_t> minerState::*Source;
};
// Shared by every submissions row; only the first row of the metric has its help written, so all
// of them must carry the same text.
constexpr std::string_view submissionsHelp =
    "Solutions submitted, by the node's verdict; failed: no verdict came back. A share that also solved a block "
    "counts as accepted and as block.";
// Rows of one metric must be next to each other: counterSamples writes HELP and TYPE only when the
// metric differs from the row before, so a repeat further down would get a second header.
constexpr counterRow counterRows[] = {
    {"qel_miner_hashes_total", "Hashes computed by all workers.", "", "", "hashes", &metricsSnapshot::Hashes,
     &minerState::hashCount},
    {"qel_miner_submissions_total", submissionsHelp, "outcome=\"accepted\"", "submissions", "accepted",
     &metricsSnapshot::Accepted, &minerState::shares},
    {"qel_miner_submissions_total", submissionsHelp, "outcome=\"block\"", "submissions", "block",
     &metricsSnapshot::Blocks, &minerState::blocks},
    {"qel_miner_submissions_total", submissionsHelp, "outcome=\"rejected\"", "submissions", "rejected",
     &metricsSnapshot::Rejected, &minerState::Rejected},
    {"qel_miner_submissions_total", submissionsHelp, "outcome=\"stale\"", "submissions", "stale",
     &metricsSnapshot::Stale, &minerState::Stale},
    {"qel_miner_submissions_total", submissionsHelp, "outcome=\"duplicate\"", "submissions", "duplicate",
     &metricsSnapshot::Duplicate, &minerState::Duplicate},
    {"qel_miner_submissions_total", submissionsHelp, "outcome=\"failed\"", "submissions", "failed",
     &metricsSnapshot::Failed, &minerState::SubmitFailed},
    {"qel_miner_getwork_total", "Work fetches from the node, by outcome.", "outcome=\"success\"", "getwork",
     "successes", &metricsSnapshot::GetworkOK, &minerState::GetworkOK},
    {"qel_miner_getwork_total", "Work fetches from the node, by outcome.", "outcome=\"failure\"", "getwork", "failures",
     &metricsSnapshot::GetworkFailed, &minerState::GetworkFailed},
    {"qel_miner_node_switches_total",
     "Moves of the work fetches to another node: on to the next one, or back to the -node URL.", "", "",
     "node_switches", &metricsSnapshot::NodeSwitches, &minerState::NodeSwitches},
};

// Writes the HELP line and then the TYPE line.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Writes one sample line: "qel_miner_threads 8" without labels, or
// "qel_miner_submissions_total{outcome=\"accepted\"} 5" with them; the doubled braces in the
// format string are literal braces.
template <typename V>
void sample(std::string& out, std::string_view name, std::string_view labels, V value) {
    if (labels.empty()) {
        fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
    } else {
        fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
    }
}

// The samples of the counters of /summary's `group`, or of the top-level one under `key`.
void counterSamples(std::string& out, const metricsSnapshot& s, std::string_view group, std::string_view key = {}) {
    // Starts empty, so the first row that matches always gets its header.
    std::string_view previous;
    for (const counterRow& row : counterRows) {
        // A non-empty group takes every row of that group and ignores key; an empty group takes
        // only the top-level row named by key. For "submissions" that is six rows under one
        // header.
        if (row.Group != group || (group.empty() && row.Key != key)) continue;
        if (row.Metric != previous) header(out, row.Metric, "counter", row.Help);
        previous = row.Metric;
        sample(out, row.Metric, row.Labels, s.*row.Value);
    }
}

// A value as the format writes it: infinity as +Inf.
std::string number(double v) {
    // fmt would write infinity as "inf"; NaN still goes through fmt unchanged.
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

// Bytes of the fields named in /proc/self/smaps_rollup, which gives them in kB.
std::uint64_t smapsBytes(const std::string& text, std::initializer_list<std::string_view> fields) {
    std::uint64_t total = 0;
    for (const std::string_view field : fields) {
        // Takes the first place where "name:" appears; a field that is absent adds nothing.
        const std::size_t at = text.find(std::string(field) + ":");
        if (at == std::string::npos) continue;
        // Skips the name and the colon, then the padding spaces. For "AnonHugePages:     2048 kB"
        // this reads 2048, which adds 2048 * 1024 = 2097152 bytes.
        std::size_t i = at + field.size() + 1;
        while (i < text.size() && text[i] == ' ') ++i;
        std::uint64_t kb = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            kb = kb * 10 + static_cast<unsigned>(text[i++] - '0');
        // A field with no digits after it adds 0.
        total += kb * 1024;
    }
    return total;
}

// Nanoseconds since 1970 as fractional seconds: 1500000000 gives 1.5.
double unixSeconds(std::int64_t nanos) { return static_cast<double>(nanos) / 1e9; }

// The huge pages of the process, as /proc/self/smaps_rollup last gave them. Reading that
// file walks every mapping under the process's memory lock, which waits for seconds while
// a thousand workers map and unmap VMs at a new seed: with the monitoring on, a thread of
// its own reads it every hugePagesEvery and a request is answered with the latest figures
// (the first request waits for the first reading, up to firstReadingWait).
struct hugePageReading {
    std::mutex Mu;
    std::condition_variable Cv;
    hugePageFigures Latest;
    // Stays false until the watcher's first reading, and readHugePages waits on it through Cv.
    bool Read = false;      // latest holds a reading
    // Set once by startHugePageWatch and never cleared, because the thread never ends.
    bool Watching = false;  // the thread reads
};
// How long a reading may be out of date.
constexpr std::chrono::seconds hugePagesEvery{10};
// How long a request waits for the first reading before it takes the default figures in Latest.
constexpr std::chrono::seconds firstReadingWait{2};

hugePageReading& hugePages() {
    static auto* r = new hugePageReading;  // never destroyed: the reading thread outlives main
    return *r;
}

hugePageFigures readSmapsRollup() {
    // If the file cannot be opened, text stays empty and both figures are 0.
    std::ifstream smaps("/proc/self/smaps_rollup");
    const std::string text((std::istreambuf_iterator<char>(smaps)), std::istreambuf_iterator<char>());
    // The first figure is the Hugetlb memory, private and shared added together; the second is the
    // transparent huge pages.
    return {smapsBytes(text, {"Private_Hugetlb", "Shared_Hugetlb"}), smapsBytes(text, {"AnonHugePages"})};
}

// Reads without holding Mu, so a request that comes during a slow reading gets the previous
// figures at once instead of waiting behind it.
[[noreturn]] void watchHugePages() noexcept {
    hugePageReading& r = hugePages();
    for (;;) {
        // A reading that fails (for want of memory) leaves the figures as they were.
        try {
            const hugePageFigures f = readSmapsRollup();
            std::lock_guard lock(r.Mu);
            r.Latest = f;
            r.Read = true;
            // Wakes a first request that is waiting in readHugePages.
            r.Cv.notify_all();
        } catch (...) {
        }
        std::this_thread::sleep_for(hugePagesEvery);
    }
}

// The first two numbers of /proc/self/statm, the size and the resident set in pages; zero
// when it cannot be read.
std::pair<std::uint64_t, std::uint64_t> readStatm() {
    // O_CLOEXEC keeps the descriptor from being inherited across an exec.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, 0};
    char buf[256];
    // One byte is held back for the terminator that sscanf needs.
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return {0, 0};
    buf[n] = '\0';
    unsigned long long size = 0, resident = 0;
    // Unless both numbers parse, both come back as 0, never a size with no resident set.
    if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return {0, 0};
    return {size, resident};
}

// The descriptors open in the process, the one that reads them aside.
std::uint64_t countOpenFds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    // While the directory is open, its own descriptor shows up in the listing; its number is kept
    // here so that it can be left out of the count.
    const std::string own = std::to_string(::dirfd(d));
    std::uint64_t n = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        // Every other entry counts; an unreadable directory gives 0.
        if (name != "." && name != ".." && name != own) ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace

// Each figure whose call fails keeps the value processFigures starts it with.
processFigures readProcessFigures() {
    processFigures p;
    const auto [pages, residentPages] = readStatm();
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // Falls back to 4096 when sysconf fails; with that size, 1000 resident pages give 4096000
    // bytes.
    const std::uint64_t page = pageSize > 0 ? static_cast<std::uint64_t>(pageSize) : 4096;
    p.VirtualBytes = pages * page;
    p.ResidentBytes = residentPages * page;
    if (timespec cpu{}; ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0)
        p.CpuSeconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    p.OpenFds = countOpenFds();
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        p.MaxFds = limit.rlim_cur == RLIM_INFINITY ? HUGE_VAL : static_cast<double>(limit.rlim_cur);
    return p;
}

// Starts at most one watcher, guarded by Mu. Watching is set only after the thread is created, so
// a failed creation throws, leaves it false and returns false; if a watcher already runs, this
// returns true.
bool startHugePageWatch() noexcept {
    hugePageReading& r = hugePages();
    try {
        std::lock_guard lock(r.Mu);
        if (!r.Watching) {
            std::thread(watchHugePages).detach();
            r.Watching = true;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// With a watcher, waits up to firstReadingWait for its first reading and then returns Latest
// whatever happened (the default figures on a timeout); without one, reads the file itself,
// outside the lock.
hugePageFigures readHugePages() {
    hugePageReading& r = hugePages();
    {
        std::unique_lock lock(r.Mu);
        if (r.Watching) {
            r.Cv.wait_for(lock, firstReadingWait, [&] { return r.Read; });
            return r.Latest;
        }
    }
    return readSmapsRollup();
}

std::vector<std::uint64_t> readHashCounters(const minerState& rig, std::int64_t workers) {
    // The worker count is clamped to 0..workerCounterSlots. The result holds the total at index 0
    // and worker i at i + 1, so 4 workers give 5 entries; relaxed loads make these separate
    // readings, not one atomic cut.
    const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(workers, 0, workerCounterSlots));
    std::vector<std::uint64_t> counts(n + 1);
    counts[0] = rig.hashCount.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) counts[i + 1] = rig.WorkerHashes[i].Hashes.load(std::memory_order_relaxed);
    return counts;
}

metricsSnapshot takeSnapshot(const minerState& rig, const monitorSettings& settings, const rateSampler& sampler,
                             steadyTime now) {
    metricsSnapshot s;
    s.Settings = settings;

    const std::vector<std::uint64_t> counts = readHashCounters(rig, settings.Threads);
    s.Hashes = counts[0];
    // counts always holds the total, so the size is 0 or more.
    s.Workers.resize(counts.size() - 1);
    // Every worker gets the same in-flight figure, which depends only on the chosen width.
    const std::uint64_t inFlight = hashesInFlight(rig.Width);
    for (std::size_t i = 1; i < counts.size(); ++i) {
        s.Workers[i - 1].Hashes = counts[i];
        s.Workers[i - 1].InFlight = inFlight;
    }
    // ratesOver returns rates in the layout of counts: index 0 for the total, i for worker i - 1.
    for (std::size_t w = 0; w < rateWindows.size(); ++w) {
        const std::vector<double> rates = ratesOver(sampler, now, counts, rateWindows[w].Length);
        s.Rates[w] = rates[0];
        for (std::size_t i = 1; i < rates.size(); ++i) s.Workers[i - 1].Rates[w] = rates[i];
    }

    // The total of hashes came above, read together with the workers' counters.
    for (const counterRow& row : counterRows) {
        // Pointers to members compare equal only for the same field, so this skips the Hashes row
        // alone.
        if (row.Value != &metricsSnapshot::Hashes) s.*row.Value = (rig.*row.Source).load(std::memory_order_relaxed);
    }
    // 0 means no share yet, so LastShare stays empty: 0 in /metrics, null in /summary.
    if (const std::int64_t at = rig.LastShareTime.load(std::memory_order_relaxed); at != 0)
        s.LastShare = unixSeconds(at);
    // Per-bucket counts, not cumulative; submissionMetrics adds them up.
    for (std::size_t b = 0; b < s.SubmitTimes.size(); ++b)
        s.SubmitTimes[b] = rig.SubmitTimeCounts[b].load(std::memory_order_relaxed);
    // The sum is kept in nanoseconds and shown in seconds.
    s.SubmitSeconds = static_cast<double>(rig.SubmitTimeSum.load(std::memory_order_relaxed)) / 1e9;

    if (const std::int64_t okAt = rig.LastGetworkOK.load(std::memory_order_relaxed); okAt != 0)
        s.LastGetworkOK = unixSeconds(okAt);
    // Decided from the steady-clock times of the last good fetch and the last failed one.
    s.NodeReachable = nodeUp(rig.LastGetworkOKSteady.load(std::memory_order_relaxed),
                             rig.LastGetworkFailedSteady.load(std::memory_order_relaxed));
    s.NodeNumber = rig.NodeInUse.load(std::memory_order_relaxed);
    // NodeNumber 0 is the -node URL and n is backup n; the URL is redacted before it is shown.
    s.NodeInUse = redactedURL(nodeURLAt(rig, s.NodeNumber));

    // With no job yet, Height and Epoch both stay empty; both are set together, which the
    // renderers count on.
    if (const std::shared_ptr<const work> job = rig.current.load()) {
        s.Height = job->Height;
        s.Epoch = job->Epoch;
    }

    s.AesPath = std::string(twfast::AesPathName(twfast::BestAesPath()));
    s.Executor = std::string(twfast::ExecutorName(twfast::BestExecutor()));
    // May wait up to firstReadingWait on the first request.
    const hugePageFigures huge = readHugePages();
    s.HugeTlbBytes = huge.Reserved;
    s.TransparentHugeBytes = huge.Transparent;
    s.Process = readProcessFigures();
    return s;
}

namespace {

// The sections of /metrics, in the order they come.

void settingsMetrics(std::string& out, const metricsSnapshot& s) {
    header(out, "qel_miner_info", "gauge", "Version and settings of the miner; the value is always 1.");
    // Every label value goes through label(), including values such as the address and the worker
    // name.
    sample(out, "qel_miner_info",
           fmt::format("version={},node={},address={},worker={},mode={}", label(version), label(s.Settings.Node),
                       label(s.Settings.Addr), label(s.Settings.Worker), label(s.Settings.Mode)),
           1);
    header(out, "qel_miner_threads", "gauge", "Mining workers started.");
    sample(out, "qel_miner_threads", "", s.Settings.Threads);
    header(out, "qel_miner_start_time_seconds", "gauge", "When the miner started, in seconds since 1970.");
    sample(out, "qel_miner_start_time_seconds", "", s.Settings.StartTime);
}

void hashMetrics(std::string& out, const metricsSnapshot& s) {
    counterSamples(out, s, "", "hashes");
    header(out, "qel_miner_hashrate", "gauge", "Hashes per second of all workers over the window.");
    // One sample for each rate window, labelled by its name.
    for (std::size_t w = 0; w < rateWindows.size(); ++w)
        sample(out, "qel_miner_hashrate", fmt::format("window={}", label(rateWindows[w].Name)), s.Rates[w]);

    header(out, "qel_miner_worker_hashes_total", "counter", "Hashes computed by one worker.");
    // Workers are numbered from 0, as in /summary.
    for (std::size_t i = 0; i < s.Workers.size(); ++i)
        sample(out, "qel_miner_worker_hashes_total", fmt::format("worker=\"{}\"", i), s.Workers[i].Hashes);
    header(out, "qel_miner_worker_hashrate", "gauge", "Hashes per second of one worker over the window.");
    // Worker by worker, each with all its windows.
    for (std::size_t i = 0; i < s.Workers.size(); ++i)
        for (std::size_t w = 0; w < rateWindows.size(); ++w)
            sample(out, "qel_miner_worker_hashrate",
                   fmt::format("worker=\"{}\",window={}", i, label(rateWindows[w].Name)), s.Workers[i].Rates[w]);
    header(out, "qel_miner_worker_hashes_in_flight", "gauge",
           "Hashes one worker computes at once at dataset heights (1 until the width is chosen).");
    for (std::size_t i = 0; i < s.Workers.size(); ++i)
        sample(out, "qel_miner_worker_hashes_in_flight", fmt::format("worker=\"{}\"", i), s.Workers[i].InFlight);
}

void submissionMetrics(std::string& out, const metricsSnapshot& s) {
    counterSamples(out, s, "submissions");
    header(out, "qel_miner_last_share_timestamp_seconds", "gauge",
           "When the node last accepted a share or a block, in seconds since 1970; 0 before the first.");
    sample(out, "qel_miner_last_share_timestamp_seconds", "", s.LastShare.value_or(0.0));
    header(out, "qel_miner_submit_duration_seconds", "histogram",
           "Round-trip time of a submission to the node, whatever came of it.");
    // Histogram buckets are cumulative. If there are three bounds and SubmitTimes is {3,2,0,1},
    // the buckets read 3, 5 and 5, and +Inf and _count read 6.
    std::uint64_t submitted = 0;
    for (std::size_t b = 0; b < submitTimeBounds.size(); ++b) {
        submitted += s.SubmitTimes[b];
        sample(out, "qel_miner_submit_duration_seconds_bucket",
               fmt::format("le=\"{}\"", static_cast<double>(submitTimeBounds[b]) / 1e9), submitted);
    }
    // The last entry is added after the loop and so counts only toward +Inf.
    submitted += s.SubmitTimes.back();
    sample(out, "qel_miner_submit_duration_seconds_bucket", "le=\"+Inf\"", submitted);
    sample(out, "qel_miner_submit_duration_seconds_sum", "", s.SubmitSeconds);
    // _count always equals the +Inf bucket.
    sample(out, "qel_miner_submit_duration_seconds_count", "", submitted);
}

void nodeMetrics(std::string& out, const metricsSnapshot& s) {
    counterSamples(out, s, "getwork");
    header(out, "qel_miner_getwork_last_success_timestamp_seconds", "gauge",
           "When a work fetch last brought a job, in seconds since 1970; 0 before the first.");
    sample(out, "qel_miner_getwork_last_success_timestamp_seconds", "", s.LastGetworkOK.value_or(0.0));
    header(out, "qel_miner_node_up", "gauge", "1 when the latest work fetch brought a job, 0 otherwise.");
    // A bool written as 1 or 0.
    sample(out, "qel_miner_node_up", "", s.NodeReachable ? 1 : 0);
    header(out, "qel_miner_node_in_use", "gauge",
           "The node that work is fetched from: 0 for the -node URL, n for backup n.");
    // The URL goes in the label and the number in the value.
    sample(out, "qel_miner_node_in_use", fmt::format("node={}", label(s.NodeInUse)), s.NodeNumber);
    counterSamples(out, s, "", "node_switches");
    // Without a job both job metrics are left out; Epoch is set whenever Height is.
    if (s.Height) {
        header(out, "qel_miner_job_height", "gauge", "Height of the block being mined.");
        sample(out, "qel_miner_job_height", "", *s.Height);
        header(out, "qel_miner_job_epoch", "gauge", "Epoch of the block being mined.");
        sample(out, "qel_miner_job_epoch", "", *s.Epoch);
    }
}

void engineMetrics(std::string& out, const metricsSnapshot& s) {
    header(out, "qel_miner_engine_info", "gauge", "How the proof-of-work engine runs; the value is always 1.");
    // The value is 1; the information is in the labels.
    sample(out, "qel_miner_engine_info", fmt::format("aes={},executor={}", label(s.AesPath), label(s.Executor)), 1);
    header(out, "qel_miner_huge_pages_bytes", "gauge", "Memory of the process on huge pages, by kind.");
    sample(out, "qel_miner_huge_pages_bytes", "kind=\"reserved\"", s.HugeTlbBytes);
    sample(out, "qel_miner_huge_pages_bytes", "kind=\"transparent\"", s.TransparentHugeBytes);
}

void processMetrics(std::string& out, const metricsSnapshot& s) {
    header(out, "process_cpu_seconds_total", "counter", "User and system CPU time of the process, in seconds.");
    sample(out, "process_cpu_seconds_total", "", s.Process.CpuSeconds);
    header(out, "process_resident_memory_bytes", "gauge", "Resident memory of the process.");
    sample(out, "process_resident_memory_bytes", "", s.Process.ResidentBytes);
    header(out, "process_virtual_memory_bytes", "gauge", "Virtual memory of the process.");
    sample(out, "process_virtual_memory_bytes", "", s.Process.VirtualBytes);
    header(out, "process_open_fds", "gauge", "Open file descriptors of the process.");
    sample(out, "process_open_fds", "", s.Process.OpenFds);
    header(out, "process_max_fds", "gauge", "Most file descriptors the process may have open (the soft limit).");
    // Goes through number() so that an unlimited soft limit reads +Inf.
    sample(out, "process_max_fds", "", number(s.Process.MaxFds));
    header(out, "process_start_time_seconds", "gauge", "When the process started, in seconds since 1970.");
    // Uses the miner's own start time, the same value as qel_miner_start_time_seconds.
    sample(out, "process_start_time_seconds", "", s.Settings.StartTime);
}

}  // namespace

// The reserve is a guess of the output size, 4096 bytes plus 600 per worker, so that long outputs
// grow the string less often.
std::string renderMetrics(const metricsSnapshot& s) {
    std::string out;
    out.reserve(4096 + s.Workers.size() * 600);
    // The sections come out in this order; each writes its own headers.
    for (const auto section :
         {settingsMetrics, hashMetrics, submissionMetrics, nodeMetrics, engineMetrics, processMetrics})
        section(out, s);
    return out;
}

// ordered_json keeps keys in the order they are set here, so /summary keeps a fixed layout.
std::string renderSummary(const metricsSnapshot& s) {
    using json = nlohmann::ordered_json;
    // Turns one array of rates into an object keyed by window name.
    const auto windows = [](const std::array<double, rateWindows.size()>& rates) {
        json j = json::object();
        for (std::size_t w = 0; w < rateWindows.size(); ++w) j[std::string(rateWindows[w].Name)] = rates[w];
        return j;
    };
    // The counters of `group` into `into`, or the top-level one under `key` into `j`.
    const auto counters = [&s](json& into, std::string_view group, std::string_view key = {}) {
        // Picks rows by the same rule as counterSamples, so both renderers show the same counters.
        for (const counterRow& row : counterRows)
            if (row.Group == group && (!group.empty() || row.Key == key)) into[std::string(row.Key)] = s.*row.Value;
    };
    json j;
    j["version"] = version;
    j["start_time"] = s.Settings.StartTime;
    // Text from outside goes through shownText before it goes into the JSON.
    j["settings"] = {{"node", shownText(s.Settings.Node)},
                     {"address", shownText(s.Settings.Addr)},
                     {"worker", shownText(s.Settings.Worker)},
                     {"threads", s.Settings.Threads},
                     {"mode", shownText(s.Settings.Mode)}};
    // The top-level "hashes" counter, written straight into j.
    counters(j, "", "hashes");
    j["hashrate"] = windows(s.Rates);
    json workers = json::array();
    for (std::size_t i = 0; i < s.Workers.size(); ++i) {
        workers.push_back({{"worker", i},
                           {"hashes", s.Workers[i].Hashes},
                           {"hashrate", windows(s.Workers[i].Rates)},
                           {"hashes_in_flight", s.Workers[i].InFlight}});
    }
    j["workers"] = std::move(workers);
    // operator[] creates the member as null, and the first counter assigned into it makes it an
    // object.
    counters(j["submissions"], "submissions");
    // null before the first share, not 0 as in /metrics.
    j["last_share_time"] = s.LastShare ? json(*s.LastShare) : json(nullptr);
    counters(j["getwork"], "getwork");
    // The getwork object, made by the counters just above, gets two more fields.
    j["getwork"]["last_success"] = s.LastGetworkOK ? json(*s.LastGetworkOK) : json(nullptr);
    j["getwork"]["node_up"] = s.NodeReachable;
    j["node_in_use"] = {{"node", shownText(s.NodeInUse)}, {"number", s.NodeNumber}};
    counters(j, "", "node_switches");
    // null when no job has come yet.
    j["job"] = s.Height ? json{{"height", *s.Height}, {"epoch", *s.Epoch}} : json(nullptr);
    j["engine"] = {{"aes", s.AesPath},
                   {"executor", s.Executor},
                   {"huge_pages_bytes", {{"reserved", s.HugeTlbBytes}, {"transparent", s.TransparentHugeBytes}}}};
    // A compact dump with non-ASCII text kept as it is; invalid UTF-8 is replaced by U+FFFD
    // instead of throwing.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qel
