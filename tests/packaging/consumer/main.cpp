// Prints the Tidewarp digest of a header under a seed at a height, in hex:
//   twfast_consumer SEEDHEX HEADERHEX HEIGHT
// Built against an installed twfast, by CMake's package and by pkg-config.
#include <twfast/tidewarp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static std::vector<std::uint8_t> fromHex(const std::string& s) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: twfast_consumer SEEDHEX HEADERHEX HEIGHT\n");
        return 2;
    }
    auto vm = twfast::NewVM(twfast::DeriveParams(fromHex(argv[1])));
    if (!vm) return 1;
    const twfast::Digest d = vm->Hash(fromHex(argv[2]), std::strtoull(argv[3], nullptr, 10));
    if (d == twfast::FailedDigest) return 1;
    for (std::uint8_t b : d) std::printf("%02x", b);
    std::printf("\n");
    return 0;
}
