// The inside of a VM, member by member: what a hash does before its passes (the
// scratchpad fill, the program's generation and compilation, the registers), the dataset
// it attaches, and the pieces of a pass one at a time for tests and tracing. The
// interpreter, runProgram, has a file of its own (interp.cpp).
#include "twfast/core.h"

#include <algorithm>

#include "twfast/bytes.h"
#include "twfast/dataset.h"
#include "twfast/hash.h"
#include "twfast/pass.h"
#include "twfast/sha256.h"

namespace twfast {

namespace {

// Keys `cipher` with bytes 0..15 of SHA-256(seed || tag) and returns bytes 16..31 of that
// digest. The fill's key has the tag "S" and the program's "P". The cipher was keyed on
// the same path before (by NewVM), so keying it again cannot fail.
std::array<std::uint8_t, 16> keyFromSeed(Aes128& cipher, const Digest& seed, std::uint8_t tag, AesPath path) {
    const Digest key = sha256(seed, {&tag, 1});
    aesSetKey(cipher, key.data(), path);
    std::array<std::uint8_t, 16> rest;
    for (int i = 0; i < 16; ++i) rest[i] = key[16 + i];
    return rest;
}

// The scratchpad fill's cipher (tag "S"), and bytes 8..15 of every one of its counter
// blocks: key[24..31].
std::uint64_t keyFill(Aes128& cipher, const Digest& seed, AesPath path) {
    return load64le(keyFromSeed(cipher, seed, 'S', path).data() + 8);
}

// The program's cipher (tag "P"), and its first input block: key[16..31].
std::array<std::uint8_t, 16> keyProgram(Aes128& cipher, const Digest& seed, AesPath path) {
    return keyFromSeed(cipher, seed, 'P', path);
}

}  // namespace

// fillScratch makes the whole scratchpad whatever the VM's mode: the reference of the
// tests, and what a hash made on demand has to agree with.
void VMCore::fillScratch(Digest seed, Fold* fold) {
    const std::uint64_t high = keyFill(fillAes, seed, options.Aes);
    // Bytes 0..7 of each block carry the even word index.
    aesFillCounter(fillAes, scratch().data(), scratchWords, high, fold ? fold->data() : nullptr);
    if (onDemand()) {  // every block is made: the passes that follow make none
        std::fill_n(touchedMem.get(), touchedWords, ~std::uint64_t{0});
        fillStream = {&fillAes, high, scratchWords, scratchWords, state.fold.data()};
        state.fillHigh = high;
    }
}

// Instruction 2j comes from bytes 0..7 of stream block j, instruction 2j + 1 from bytes
// 8..15.
void VMCore::decodeProgram(const std::uint8_t* bytes) {
    const auto& table = params->OpTable;
    const auto p = prog();
    for (std::size_t i = 0; i < p.size(); ++i) {
        const std::uint8_t* b = bytes + 8 * i;
        p[i] = instr{table[b[0]], b[1], b[2], load32le(b + 4)};
    }
}

void VMCore::genProgram(Digest seed) {
    auto block = keyProgram(programAes, seed, options.Aes);
    aesChain(programAes, block.data(), stream.get(), (prog().size() + 1) / 2);
    decodeProgram(stream.get());
}

void VMCore::beginFill(const Digest& seed, FillJob& job) {
    job.high = keyFill(fillAes, seed, options.Aes);
    job.block = keyProgram(programAes, seed, options.Aes);
    job.chain = {&programAes, job.block.data(), stream.get(), (prog().size() + 1) / 2};
    job.next = 0;
    state.fold = {};
    if (onDemand()) {
        std::fill_n(touchedMem.get(), touchedWords, std::uint64_t{0});
        fillStream = {&fillAes, job.high, scratchWords, scratchWords, state.fold.data()};
        state.fillHigh = job.high;
    }
}

bool VMCore::fillSome(FillJob& job, std::size_t words) {
    const std::size_t to = std::min(scratchWords, job.next + words);
    aesFillRange(fillAes, onDemand() ? nullptr : scratch().data(), job.next, to, job.high, state.fold.data(),
                 &job.chain);
    job.next = to;
    return to == scratchWords || (onDemand() && job.chain.blocks == 0);
}

bool VMCore::finishFill(FillJob& job, bool compile) {
    aesFinishChain(job.chain);
    decodeProgram(stream.get());
    if (onDemand()) {
        fillStream.next = job.next;
        for (std::size_t w = 4; w < 24; w += 2) touch(w);  // the words the registers start from
    }
    return compile && compileProgram();
}

const Fold& VMCore::finalFold() {
    if (onDemand()) aesFinishStream(fillStream);
    return state.fold;
}

bool VMCore::fillAndGenerate(const Digest& seed, Fold& fold, bool compile) {
    FillJob job;
    beginFill(seed, job);
    // Made on demand, the fill goes only as far as the program stream needs; the rest of
    // its fold is left to the passes (see fillStream).
    constexpr std::size_t piece = 2048;
    while (!fillSome(job, onDemand() ? piece : scratchWords)) {
    }
    const bool compiledNow = finishFill(job, compile);
    fold = state.fold;
    return compiledNow;
}

bool VMCore::compileProgram() { return canCompile() && jitCompile(jit, prog(), *params, onDemand()); }

void VMCore::runPass(std::uint64_t loop) {
    if (!compiled) return runProgram(state.regs, loop, nullptr, &state.fold);
    state.loop = loop;
    jitRun(jit, state);
}

bool VMCore::attachDataset() {
    if (computedDataset()) return true;
    if (!dataset) dataset = getDataset(params->DatasetKey);
    return static_cast<bool>(dataset);
}

void VMCore::startPasses(const Digest& seed, FillJob& job) {
    compiled = finishFill(job, canCompile());
    state.regs = initRegisters(seed);
}

void VMCore::prepareHash(const Digest& seed) {
    compiled = fillAndGenerate(seed, state.fold, canCompile());
    state.regs = initRegisters(seed);
}

Digest VMCore::digest(const Digest& seed) { return sha256(buildMessage(seed, state.regs, finalFold())); }

Registers VMCore::initRegisters(const Digest& seed) const {
    Registers regs;
    const auto s = scratch();
    for (int i = 0; i < 4; ++i) regs.r[i] = load64le(&seed[8 * i]);
    for (int i = 4; i < 16; ++i) regs.r[i] = params->RotSalt ^ s[i];
    for (int j = 0; j < 8; ++j) regs.f[j] = normFloat(s[16 + j]);
    return regs;
}

// ---- the pieces of a pass, for tests and tracing ---------------------------------------

void VMCore::runCompiled(Registers& regs, std::uint64_t loop, Fold& fold) {
    state.regs = regs;
    state.fold = fold;
    state.loop = loop;
    jitRun(jit, state);
    regs = state.regs;
    fold = state.fold;
}

void VMCore::mixDataset(Registers& regs, std::uint64_t loop) {
    std::uint64_t* const r[1] = {regs.r.data()};
    if (computedDataset()) return aesMixComputed(datasetAes, r, 1, params->RotSalt, loop, nullptr);
    const std::uint64_t* const ds[1] = {dataset->words()};
    mixLanes(r, ds, 1, params->RotSalt, loop);
}

void VMCore::endPass(Registers& regs, std::uint64_t loop, Fold* fold) {
    Fold unused{};
    std::uint64_t* const acc = fold ? fold->data() : unused.data();
    if (onDemand())
        writeBack(regs.r.data(), regs.f.data(), state.scratch, acc, loop, [this](std::size_t w) { touch(w); });
    else writeBack(regs.r.data(), regs.f.data(), state.scratch, acc, loop);
}

Fold VMCore::foldScratch() const {
    Fold fold;
    foldWords(scratch().data(), scratchWords, fold.data());
    return fold;
}

}  // namespace twfast
