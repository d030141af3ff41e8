// Making a VM: its buffers, its cipher and its compiled code's buffer, allocated once.
// What a VM does with them is in core.cpp (the inside, member by member) and hash.cpp.
#include "twfast/vm.h"

#include <new>

#include "twfast/core.h"

namespace twfast {

VM::VM() = default;
VM::~VM() = default;

const VMOptions& VM::Options() const { return core_->options; }

VMCore& core(VM& vm) { return *vm.core_; }

std::unique_ptr<VM> NewVM(std::shared_ptr<const Params> p, const VMOptions& options) {
    if (!p || p->ProgSize < 0 || !aesPathSupported(options.Aes)) return nullptr;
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
    if (c.onDemand()) {
        c.touchedMem.reset(new (std::nothrow) std::uint64_t[touchedWords]());
        if (!c.touchedMem) return nullptr;
    }
    // The per-hash ciphers are keyed here once (with the VM's key: any key will do), so that
    // the portable path makes its contexts now and a hash only keys them again.
    for (Aes128* cipher : {&c.aes, &c.fillAes, &c.programAes})
        if (!aesSetKey(*cipher, p->AesKey.data(), options.Aes)) return nullptr;
    if (!aesSetKey(c.datasetAes, p->DatasetKey.data(), options.Aes)) return nullptr;
    c.state.scratch = c.scratch().data();
    c.state.fillKeys = c.fillAes.schedule.data();
    c.state.touched = c.touchedMem.get();
    if (CompilesPrograms(options)) {
        c.jit = makeJitCode(n, options.Mapping);
        jitInitState(c.state, c.aes, p->RotSalt);
    }
    c.params = std::move(p);
    return vm;
}

}  // namespace twfast
