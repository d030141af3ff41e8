// Helpers shared by the engine's tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "twfast/options.h"

namespace twtest {

inline std::vector<std::uint8_t> unhex(const std::string& s) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex in test data");
    };
    if (s.size() % 2) throw std::invalid_argument("odd hex in test data");
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nib(s[2 * i]) * 16 + nib(s[2 * i + 1]));
    return out;
}

template <typename Bytes>
std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

inline std::string hex64(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

inline nlohmann::json loadJson(const std::string& name) {
    std::ifstream in(std::string(TOV_TEST_DATA_DIR) + "/" + name);
    if (!in) throw std::runtime_error("cannot open test data " + name);
    return nlohmann::json::parse(in);
}

// Options of a VM that runs on one AES path, the best executor for it otherwise.
inline twfast::VMOptions onPath(twfast::AesPath p) {
    twfast::VMOptions o;
    o.Aes = p;
    return o;
}

inline std::string pathName(twfast::AesPath p) { return std::string(twfast::AesPathName(p)); }

// Options of a VM that reads the 64 MiB dataset from the shared cache (the tests of the
// cache and of holding a dataset), the defaults otherwise.
inline twfast::VMOptions storedDataset() {
    twfast::VMOptions o;
    o.Dataset = twfast::DatasetMode::Stored;
    return o;
}

// Every dataset mode with every scratchpad mode: four ways to the same digests.
struct Modes {
    twfast::DatasetMode dataset;
    twfast::ScratchMode scratch;
};
inline std::vector<Modes> everyMode() {
    std::vector<Modes> out;
    for (auto d : twfast::AllDatasetModes)
        for (auto s : twfast::AllScratchModes) out.push_back({d, s});
    return out;
}
inline twfast::VMOptions withModes(twfast::VMOptions o, const Modes& m) {
    o.Dataset = m.dataset;
    o.Scratch = m.scratch;
    return o;
}
inline std::string modesName(const Modes& m) {
    std::string s = std::string(twfast::DatasetModeName(m.dataset)) + "_" +
                    std::string(twfast::ScratchModeName(m.scratch));
    for (auto& c : s)
        if (c == '-') c = '_';
    return s;
}

}  // namespace twtest
