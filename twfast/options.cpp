// The names of the engine's options, both ways.
#include "twfast/options.h"

namespace twfast {

std::string_view aesPathName(AesPath path) {
    switch (path) {
        case AesPath::Portable: return "portable";
        case AesPath::AesNi: return "aesni";
        case AesPath::Vaes256: return "vaes256";
        case AesPath::Vaes512: return "vaes512";
        case AesPath::Armv8: return "armv8";
    }
    return "unknown";
}

std::optional<AesPath> aesPathFromName(std::string_view name) {
    for (AesPath p : allAesPaths)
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
