// Making a VM, and what it does before a hash runs its program: the scratchpad fill and
// the program's generation (and compilation).
#include "twfast/vm.h"

#include <new>

#include "twfast/bytes.h"
#include "twfast/core.h"
#include "twfast/dataset.h"
#include "twfast/sha256.h"

namespace twfast {

VM::VM() = default;
VM::~VM() = default;

const VMOptions& VM::options() const { return core_->options; }

VMCore& core(VM& vm) { return *vm.core_; }

std::unique_ptr<VM> NewVM(std::shared_ptr<const Params> p, const VMOptions& options) {
    if (!p || p->ProgSize < 0 || !aesPathSupported(options.aes)) return nullptr;
    std::unique_ptr<VM> vm(new (std::nothrow) VM);
    if (!vm) return nullptr;
    vm->core_.reset(new (std::nothrow) VMCore);
    if (!vm->core_) return nullptr;
    VMCore& c = *vm->core_;
    const auto n = static_cast<std::size_t>(p->ProgSize);
    c.options = options;
    c.scratchMem = MappedBuffer::allocate(ScratchBytes);
    c.progMem.reset(new (std::nothrow) instr[n]());
    c.takenMem.reset(new (std::nothrow) std::uint8_t[n]());
    c.stream.reset(new (std::nothrow) std::uint8_t[(n + 1) / 2 * 16]);
    if (!c.scratchMem || (n > 0 && (!c.progMem || !c.takenMem || !c.stream))) return nullptr;
    c.progSize = n;
    aesSetKey(c.aes, p->AesKey.data(), options.aes);
    c.state.scratch = c.scratch().data();
    // The compiled code encrypts with AES-NI round keys: a VM keyed for the portable path
    // interprets.
    if (options.executor == Executor::Jit && options.aes != AesPath::Portable) {
        c.jit = makeJitCode(n, options.mapping);
        jitInitState(c.state, c.aes, p->RotSalt);
    }
    c.params = std::move(p);
    return vm;
}

void VMCore::fillScratch(std::array<std::uint8_t, 32> seed, Fold* fold) {
    const std::uint8_t tag = 'S';
    const Digest key = sha256(seed, {&tag, 1});
    Aes128 cipher;
    aesSetKey(cipher, key.data(), options.aes);
    // Bytes 0..7 of each block carry the even word index; bytes 8..15 are key[24..31].
    aesFillCounter(cipher, scratch().data(), scratchWords, load64le(&key[24]), fold ? fold->data() : nullptr);
}

namespace {

struct StreamKey {
    Aes128 cipher;
    std::uint8_t block[16];
};

// The program's key and first input block: SHA-256(seed || "P").
void programKey(const std::array<std::uint8_t, 32>& seed, AesPath path, StreamKey& k) {
    const std::uint8_t tag = 'P';
    const Digest key = sha256(seed, {&tag, 1});
    aesSetKey(k.cipher, key.data(), path);
    for (int i = 0; i < 16; ++i) k.block[i] = key[16 + i];
}

}  // namespace

// Instruction 2j comes from bytes 0..7 of stream block j, instruction 2j + 1 from bytes
// 8..15.
void VMCore::decodeProgram(const std::uint8_t* bytes) {
    const auto& table = params->OpTable;
    for (std::size_t i = 0; i < progSize; ++i) {
        const std::uint8_t* b = bytes + 8 * i;
        progMem[i] = instr{table[b[0]], b[1], b[2], load32le(b + 4)};
    }
}

void VMCore::genProgram(std::array<std::uint8_t, 32> seed) {
    StreamKey k;
    programKey(seed, options.aes, k);
    aesChain(k.cipher, k.block, stream.get(), (progSize + 1) / 2);
    decodeProgram(stream.get());
}

bool VMCore::fillAndGenerate(const std::array<std::uint8_t, 32>& seed, Fold& fold, bool compile) {
    const std::uint8_t tag = 'S';
    const Digest key = sha256(seed, {&tag, 1});
    Aes128 cipher;
    aesSetKey(cipher, key.data(), options.aes);
    const std::uint64_t high = load64le(&key[24]);
    StreamKey k;
    programKey(seed, options.aes, k);
    AesChainJob job{&k.cipher, k.block, stream.get(), (progSize + 1) / 2};
    fold = {};

    aesFillRange(cipher, scratch().data(), 0, scratchWords, high, fold.data(), &job);
    aesFinishChain(job);
    decodeProgram(stream.get());
    return compile && compileProgram();
}

bool VMCore::compileProgram() { return canCompile() && jitCompile(jit, prog(), *params); }

bool VMCore::attachDataset() {
    if (!dataset) dataset = getDataset(params->DatasetKey);
    return static_cast<bool>(dataset);
}

}  // namespace twfast
