#include "twfast/options.h"

#include "twfast/aes.h"
#include "twfast/jit.h"

namespace twfast {

namespace {
constexpr AesPath allPaths[] = {AesPath::Portable, AesPath::AesNi, AesPath::Vaes256, AesPath::Vaes512};
constexpr Executor allExecutors[] = {Executor::Interpreter, Executor::Jit};
}  // namespace

std::vector<AesPath> availableAesPaths() {
    std::vector<AesPath> out;
    for (AesPath p : allPaths)
        if (aesPathSupported(p)) out.push_back(p);
    return out;
}

std::vector<Executor> availableExecutors() {
    std::vector<Executor> out{Executor::Interpreter};
    if (jitUsable()) out.push_back(Executor::Jit);
    return out;
}

AesPath bestAesPath() {
    static const AesPath best = [] {
        for (AesPath p : {AesPath::Vaes512, AesPath::Vaes256, AesPath::AesNi})
            if (aesPathSupported(p)) return p;
        return AesPath::Portable;
    }();
    return best;
}

Executor bestExecutor() { return jitUsable() ? Executor::Jit : Executor::Interpreter; }

std::string_view aesPathName(AesPath path) {
    switch (path) {
        case AesPath::Portable: return "portable";
        case AesPath::AesNi: return "aesni";
        case AesPath::Vaes256: return "vaes256";
        case AesPath::Vaes512: return "vaes512";
    }
    return "unknown";
}

std::optional<AesPath> aesPathFromName(std::string_view name) {
    for (AesPath p : allPaths)
        if (aesPathName(p) == name) return p;
    return std::nullopt;
}

std::string_view executorName(Executor e) {
    switch (e) {
        case Executor::Interpreter: return "interpreter";
        case Executor::Jit: return "jit";
    }
    return "unknown";
}

std::optional<Executor> executorFromName(std::string_view name) {
    for (Executor e : allExecutors)
        if (executorName(e) == name) return e;
    return std::nullopt;
}

}  // namespace twfast
