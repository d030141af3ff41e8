#include "twfast/vm.h"

#include <algorithm>
#include <new>

#include "twfast/bytes.h"
#include "twfast/dataset.h"
#include "twfast/sha256.h"

namespace twfast {

VM::~VM() = default;

std::unique_ptr<VM> NewVM(std::shared_ptr<const Params> p) {
    if (!p || p->ProgSize < 0) return nullptr;
    std::unique_ptr<VM> vm(new (std::nothrow) VM);
    if (!vm) return nullptr;
    const auto n = static_cast<std::size_t>(p->ProgSize);
    vm->scratchMem_ = MappedBuffer::allocate(ScratchBytes);
    vm->prog_.reset(new (std::nothrow) instr[n]());
    vm->taken_.reset(new (std::nothrow) std::uint8_t[n]());
    vm->stream_.reset(new (std::nothrow) std::uint8_t[(n + 1) / 2 * 16]);
    if (!vm->scratchMem_ || (n > 0 && (!vm->prog_ || !vm->taken_ || !vm->stream_))) return nullptr;
    vm->progSize_ = n;
    aesSetKey(vm->aes_, p->AesKey.data());
    // The compiler needs AES-NI round keys: a VM keyed for the portable path interprets.
    if (vm->aes_.path != AesPath::Portable) {
        vm->jit_ = makeJitCode(n);
        vm->jitState_.reset(new (std::nothrow) JitState{});
        if (vm->jitState_) jitInitState(*vm->jitState_, vm->aes_, p->RotSalt);
        else vm->jit_ = JitCode{};
    }
    vm->params_ = std::move(p);
    return vm;
}

void VM::fillScratch(std::array<std::uint8_t, 32> seed, Fold* fold) {
    const std::uint8_t tag = 'S';
    const Digest key = sha256(seed, {&tag, 1});
    Aes128 cipher;
    aesSetKey(cipher, key.data());
    // Bytes 0..7 of each block carry the even word index; bytes 8..15 are key[24..31].
    aesFillCounter(cipher, scratch().data(), scratchWords, load64le(&key[24]), fold ? fold->data() : nullptr);
}

namespace {

struct StreamKey {
    Aes128 cipher;
    std::uint8_t block[16];
};

// The program's key and first input block: SHA-256(seed || "P").
void programKey(const std::array<std::uint8_t, 32>& seed, StreamKey& k) {
    const std::uint8_t tag = 'P';
    const Digest key = sha256(seed, {&tag, 1});
    aesSetKey(k.cipher, key.data());
    for (int i = 0; i < 16; ++i) k.block[i] = key[16 + i];
}

}  // namespace

// Instruction 2j comes from bytes 0..7 of stream block j, instruction 2j + 1 from bytes
// 8..15.
void VM::decodeProgram(const std::uint8_t* stream) {
    const auto& table = params_->OpTable;
    for (std::size_t i = 0; i < progSize_; ++i) {
        const std::uint8_t* b = stream + 8 * i;
        prog_[i] = instr{table[b[0]], b[1], b[2], load32le(b + 4)};
    }
}

void VM::genProgram(std::array<std::uint8_t, 32> seed) {
    StreamKey k;
    programKey(seed, k);
    aesChain(k.cipher, k.block, stream_.get(), (progSize_ + 1) / 2);
    decodeProgram(stream_.get());
}

bool VM::fillAndGenerate(const std::array<std::uint8_t, 32>& seed, Fold& fold, bool compile) {
    const std::uint8_t tag = 'S';
    const Digest key = sha256(seed, {&tag, 1});
    Aes128 cipher;
    aesSetKey(cipher, key.data());
    const std::uint64_t high = load64le(&key[24]);
    std::uint64_t* const s = scratch().data();
    StreamKey k;
    programKey(seed, k);
    const std::size_t blocks = (progSize_ + 1) / 2;
    AesChainJob job{&k.cipher, k.block, stream_.get(), blocks};
    fold = {};

    aesFillRange(cipher, s, 0, scratchWords, high, fold.data(), &job);
    aesFinishChain(job);
    decodeProgram(stream_.get());
    return compile && jitBegin(jit_, prog(), *params_) && jitFinish(jit_);
}

bool VM::attachDataset() {
    if (!dataset_) dataset_ = getDataset(params_->DatasetKey);
    return static_cast<bool>(dataset_);
}

}  // namespace twfast
