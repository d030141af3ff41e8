// The hex decoders of node texts and the comparison of a hash with a target.
//
// The input is read three ways: as hex text for the lenient and the strict decoder,
// checked pair by pair; and as two big-endian numbers (the first byte says where the
// first ends) for the target comparison, checked against a comparison of the two
// numbers padded with zeros to the same length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "fuzz_support.h"
#include "twfast/share.h"

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void checkDecoders(std::string_view text) {
    const std::vector<std::uint8_t> lenient = qel::decodeHexLenient(text);
    FUZZ_CHECK(lenient.size() <= text.size() / 2);
    // Every byte is its pair; the pair after the last byte (if any) is faulty.
    for (std::size_t i = 0; i < lenient.size(); ++i) {
        const int hi = digit(text[2 * i]);
        const int lo = digit(text[2 * i + 1]);
        FUZZ_CHECK(hi >= 0 && lo >= 0);
        FUZZ_CHECK(lenient[i] == (hi << 4 | lo));
    }
    const std::size_t next = 2 * lenient.size();
    if (next + 1 < text.size()) FUZZ_CHECK(digit(text[next]) < 0 || digit(text[next + 1]) < 0);

    // Strict: only a whole text of good pairs of exactly the wanted length decodes.
    const std::size_t want = text.size() / 2;
    std::vector<std::uint8_t> out(want + 1, 0xA5);
    const bool whole = text.size() % 2 == 0 && lenient.size() == want;
    FUZZ_CHECK(qel::decodeHexStrict(text, std::span(out).first(want)) == whole);
    if (whole) FUZZ_CHECK(std::equal(lenient.begin(), lenient.end(), out.begin()));
    FUZZ_CHECK(out[want] == 0xA5);  // nothing written past the buffer it was given
    // A buffer of any other length refuses the text.
    FUZZ_CHECK(!qel::decodeHexStrict(text, std::span(out).first(want + 1)));
    if (want > 0) FUZZ_CHECK(!qel::decodeHexStrict(text, std::span(out).first(want - 1)));

    // The worker's header: exactly HeaderLen bytes.
    std::uint8_t header[twfast::HeaderLen];
    FUZZ_CHECK(qel::decodeHexStrict(text, header) == (whole && want == twfast::HeaderLen));
}

// a <= b as big-endian numbers of any length.
bool atMost(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t n = std::max(a.size(), b.size());
    std::vector<std::uint8_t> pa(n - a.size(), 0), pb(n - b.size(), 0);
    pa.insert(pa.end(), a.begin(), a.end());
    pb.insert(pb.end(), b.begin(), b.end());
    return n == 0 || std::memcmp(pa.data(), pb.data(), n) <= 0;
}

void checkTarget(std::span<const std::uint8_t> in) {
    if (in.empty()) return;
    const std::size_t split = std::min<std::size_t>(in[0], in.size() - 1);
    const auto hash = in.subspan(1, split);
    const auto target = in.subspan(1 + split);
    const bool meets = twfast::MeetsTarget(hash, target);
    FUZZ_CHECK(meets == atMost(hash, target));
    // Both ways round holds exactly when the numbers are equal.
    const bool back = twfast::MeetsTarget(target, hash);
    FUZZ_CHECK(meets || back);
    FUZZ_CHECK((meets && back) == (atMost(hash, target) && atMost(target, hash)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkDecoders(std::string_view(reinterpret_cast<const char*>(data), size));
    checkTarget(std::span(data, size));
    return 0;
}
