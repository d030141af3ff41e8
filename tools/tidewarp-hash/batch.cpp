/*
 * Reads "SEEDHEX HEADERHEX HEIGHT" lines from a stream and writes one answer line to standard
 * output for each non-blank line, in input order. Each line is split into fields, parsed into a
 * lineInput, and hashed by hashOne with one VMs set built from the options and reused for every
 * line. A line that cannot be parsed is answered with its error in its place, and the total
 * refused is reported on standard error at the end.
 */
#include "batch.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "text.h"
#include "vms.h"

namespace twhash {

namespace {

// Fields are split on runs of spaces and tabs, and leading or trailing blanks give no empty field:
// " a\tb " gives "a" and "b", and an all-blank line gives none.
std::vector<std::string_view> splitFields(std::string_view rest) {
    std::vector<std::string_view> fields;
    while (true) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \t");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return fields;
}

struct lineInput {
    std::vector<std::uint8_t> Seed, Header;
    std::uint64_t Height = 0;
};

// The line's three fields, or the reason it cannot be read.
std::string readLine(const std::vector<std::string_view>& fields, lineInput& out) {
    if (fields.size() != 3) return "expected \"SEEDHEX HEADERHEX HEIGHT\"";
    auto hexField = [](std::string_view f, std::vector<std::uint8_t>& bytes) {
        // "-" leaves the vector untouched, so it stays empty as lineInput starts it.
        if (f == "-") return true;
        auto parsed = qel::decodeHex(f);
        if (!parsed) return false;
        bytes = std::move(*parsed);
        return true;
    };
    if (!hexField(fields[0], out.Seed)) return "bad hex in seed";
    if (!hexField(fields[1], out.Header)) return "bad hex in header";
    const auto height = parseHeight(fields[2]);
    if (!height) return "height is not an unsigned 64-bit number";
    out.Height = *height;
    return {};
}

}  // namespace

int runBatch(std::istream& in, const twfast::VMOptions& options) {
    VMs vms(options);
    std::string line;
    std::uint64_t lineNo = 0, answered = 0, refused = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // A CRLF line would otherwise keep '\r' inside the height field, which would then fail to
        // parse.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto fields = splitFields(line);
        if (fields.empty()) continue;  // blank line
        lineInput input;
        std::string out;
        if (const std::string why = readLine(fields, input); !why.empty()) {
            out = "error: line " + std::to_string(lineNo) + ": " + why;
            ++refused;
        } else {
            out = hashOne(vms, input.Seed, input.Header, input.Height);
        }
        // This counts refused lines too, so the summary reads "refused of all non-blank lines".
        ++answered;
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    // bad() marks a read error; reaching end of input sets only eof and fail.
    if (in.bad()) fail(exitFailed, "cannot read standard input");
    if (refused == 0) return 0;
    // Flushing first puts every answer ahead of the summary when both streams go to the same
    // place.
    std::fflush(stdout);
    std::fprintf(stderr, "tidewarp-hash: %llu of %llu lines refused\n", static_cast<unsigned long long>(refused),
                 static_cast<unsigned long long>(answered));
    return exitBadLines;
}

}  // namespace twhash
