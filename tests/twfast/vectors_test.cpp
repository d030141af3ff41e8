// Known-answer vectors: every digest and every parameter record in tests/data, through
// every AES path this processor can run, and the step-by-step trace of one hash.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "support.h"
#include "twfast/dataset.h"
#include "twfast/hash.h"
#include "twfast/sha256.h"
#include "twfast/testing.h"

namespace {

using namespace twfast;
using twtest::hex;
using twtest::hex64;
using twtest::unhex;

// Every AES path with every executor this machine runs, each in every dataset and
// scratchpad mode.
class EveryVariant : public ::testing::TestWithParam<std::tuple<AesPath, Executor, twtest::Modes>> {};

// Checks every digest record of tidewarp.json on one combination of AES path, executor and modes.
// Each digest goes through a VM reused per seed and again through a fresh VM, so state left by
// earlier hashes cannot change a digest.
TEST_P(EveryVariant, DigestVectorsMatch) {
    VMOptions opts;
    opts.Aes = std::get<0>(GetParam());
    opts.Executor = std::get<1>(GetParam());
    opts = twtest::withModes(opts, std::get<2>(GetParam()));
    const auto vectors = twtest::loadJson("tidewarp.json");
    std::map<std::string, std::unique_ptr<VM>> vms;  // one VM per seed, as a miner would
    int checked = 0;
    for (const auto& v : vectors) {
        if (!v.contains("digest")) continue;
        const std::string seed = v["seed"];
        // operator[] default-constructs a null pointer for a seed not seen yet, which the next
        // line fills; later records with that seed reuse the same VM.
        auto& vm = vms[seed];
        if (!vm) vm = NewVM(DeriveParams(unhex(seed)), opts);
        ASSERT_TRUE(vm);
        const auto header = unhex(v["header"]);
        // Heights are stored as decimal strings in the JSON, so stoull reads them; a value beyond
        // 64 bits throws and fails the test.
        const std::uint64_t height = std::stoull(v["height"].get<std::string>());
        EXPECT_EQ(hex(vm->Hash(header, height)), v["digest"].get<std::string>())
            << "seed " << seed << " header bytes " << header.size() << " height " << height;
        // A fresh VM agrees with one that has hashed other headers before.
        auto fresh = NewVM(DeriveParams(unhex(seed)), opts);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(hex(fresh->Hash(header, height)), v["digest"].get<std::string>());
        ++checked;
    }
    // Keeps the test from passing on a data file that loads but yields only a few digest records.
    EXPECT_GE(checked, 14);
}

// Crosses the AES paths and executors this processor reports with every dataset and scratchpad
// mode pair; each combination becomes its own named test.
INSTANTIATE_TEST_SUITE_P(Variants, EveryVariant,
                         ::testing::Combine(::testing::ValuesIn(AvailableAesPaths()),
                                            ::testing::ValuesIn(AvailableExecutors()),
                                            ::testing::ValuesIn(twtest::everyMode())),
                         [](const auto& info) {
                             // Joins path, executor and modes with underscores; modesName has
                             // already turned dashes into underscores, because gtest parameter
                             // names may hold only letters, digits and underscores.
                             return twtest::pathName(std::get<0>(info.param)) + "_" +
                                    std::string(ExecutorName(std::get<1>(info.param))) + "_" +
                                    twtest::modesName(std::get<2>(info.param));
                         });

class EveryAesPath : public ::testing::TestWithParam<AesPath> {};

// Replays one hash for seed c0ffee through the core's separate steps instead of Hash. It compares
// each intermediate with trace.json: parameters, scratchpad words, first instructions, registers,
// fold, message, digest and counters.
TEST_P(EveryAesPath, TraceMatchesStepByStep) {
    const auto t = twtest::loadJson("trace.json");
    auto vm = NewVM(DeriveParams(unhex("c0ffee")), twtest::onPath(GetParam()));
    ASSERT_TRUE(vm);
    const Params& p = *core(*vm).params;
    EXPECT_EQ(p.ProgSize, t["params"]["ProgSize"].get<std::int64_t>());
    EXPECT_EQ(p.Loops, t["params"]["Loops"].get<std::int64_t>());

    std::array<std::uint8_t, 32> seed;
    const auto seedBytes = unhex(t["seed_digest"]);
    std::copy(seedBytes.begin(), seedBytes.end(), seed.begin());

    // The order mirrors a whole hash: fill the scratchpad, generate the program, set the registers
    // from the same seed digest, then run the passes. Each step reads state the one before left in
    // the core.
    core(*vm).fillScratch(seed);
    // Only the scratch indices the trace lists are checked, keyed by their decimal strings.
    for (const auto& [index, word] : t["scratch_after_fill"].items())
        EXPECT_EQ(hex64(core(*vm).scratch()[std::stoul(index)]), word.get<std::string>()) << "scratch word " << index;

    core(*vm).genProgram(seed);
    const auto& first = t["first_instructions"];
    for (std::size_t i = 0; i < first.size(); ++i) {
        const instr in = core(*vm).prog()[i];
        EXPECT_EQ(in.op, first[i]["op"].get<int>()) << "instruction " << i;
        EXPECT_EQ(in.dst, first[i]["dst"].get<int>()) << "instruction " << i;
        EXPECT_EQ(in.src, first[i]["src"].get<int>()) << "instruction " << i;
        EXPECT_EQ(in.imm, first[i]["imm"].get<std::uint32_t>()) << "instruction " << i;
    }

    // Float registers are compared by their bit patterns, as the trace stores them, so a NaN or a
    // signed zero must match exactly.
    auto expectRegisters = [](const Registers& regs, const nlohmann::json& want, const char* stage) {
        for (int i = 0; i < 16; ++i) EXPECT_EQ(hex64(regs.r[i]), want["r"][i].get<std::string>()) << stage << " r" << i;
        for (int j = 0; j < 8; ++j)
            EXPECT_EQ(hex64(bits(regs.f[j])), want["f_bits"][j].get<std::string>()) << stage << " f" << j;
    };

    Registers regs = core(*vm).initRegisters(seed);
    expectRegisters(regs, t["initial_registers"], "initial");

    // The passes read the dataset, so it must be attached before them; the test stops if it cannot
    // be.
    ASSERT_TRUE(core(*vm).attachDataset());
    PassStats stats;
    // Each pass runs the program, mixes the dataset, then ends the pass. Pass 0 is checked between
    // mixing and endPass, the point the trace records before write-back.
    for (std::uint64_t loop = 0; loop < static_cast<std::uint64_t>(p.Loops); ++loop) {
        core(*vm).runProgram(regs, loop, &stats);
        core(*vm).mixDataset(regs, loop);
        if (loop == 0) expectRegisters(regs, t["registers_pass0_before_writeback"], "pass 0");
        core(*vm).endPass(regs, loop);
    }
    expectRegisters(regs, t["final_registers"], "final");

    // The fold of the scratchpad joins the seed digest and final registers in the message, whose
    // SHA-256 must equal the trace's digest.
    const auto fold = core(*vm).foldScratch();
    for (int j = 0; j < 8; ++j) EXPECT_EQ(hex64(fold[j]), t["fold"][j].get<std::string>()) << "fold " << j;

    const Message msg = buildMessage(seed, regs, fold);
    EXPECT_EQ(hex(msg), t["message"].get<std::string>());
    EXPECT_EQ(hex(sha256(msg)), t["digest"].get<std::string>());

    // The counters gathered by runProgram over all passes must match the trace per opcode, along
    // with taken branches and float-handling counts.
    const auto& st = t["stats"];
    for (int op = 0; op < numOps; ++op) EXPECT_EQ(stats.ops[op], st["ops"][op].get<std::uint64_t>()) << "op " << op;
    EXPECT_EQ(stats.branchesTaken, st["branches_taken"].get<std::uint64_t>());
    EXPECT_EQ(stats.floatRepairs, st["float_repairs"].get<std::uint64_t>());
    EXPECT_EQ(stats.subnormalsKept, st["subnormals_kept"].get<std::uint64_t>());
    EXPECT_EQ(stats.xdomInf, st["xdom_inf"].get<std::uint64_t>());
}

INSTANTIATE_TEST_SUITE_P(Aes, EveryAesPath, ::testing::ValuesIn(AvailableAesPaths()),
                         [](const auto& info) { return twtest::pathName(info.param); });

// For each record carrying params, every value derived from the seed must match. 64-bit fields are
// read from decimal strings, keys are compared as hex, and the op table is compared as a list of
// ints.
TEST(Params, VectorsMatch) {
    const auto vectors = twtest::loadJson("tidewarp.json");
    int checked = 0;
    for (const auto& v : vectors) {
        if (!v.contains("params")) continue;
        const auto& want = v["params"];
        const auto p = DeriveParams(unhex(v["seed"]));
        ASSERT_TRUE(p);
        SCOPED_TRACE("seed \"" + v["seed"].get<std::string>() + "\"");
        EXPECT_EQ(p->ProgSize, want["ProgSize"].get<std::int64_t>());
        EXPECT_EQ(p->Loops, want["Loops"].get<std::int64_t>());
        EXPECT_EQ(p->BranchMask, std::stoull(want["BranchMask"].get<std::string>()));
        EXPECT_EQ(p->RotSalt, std::stoull(want["RotSalt"].get<std::string>()));
        EXPECT_EQ(hex(p->AesKey), want["AesKey"].get<std::string>());
        EXPECT_EQ(hex(p->DatasetKey), want["DatasetKey"].get<std::string>());
        std::vector<int> table(p->OpTable.begin(), p->OpTable.end());
        EXPECT_EQ(table, want["OpTable"].get<std::vector<int>>());
        ++checked;
    }
    // At least three parameter records must have been found and checked.
    EXPECT_GE(checked, 3);
}

}  // namespace
