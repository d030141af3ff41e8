// The README's table of log lines, held against the program's own texts: every line the
// table shows must be made of the pieces the miner's sources log (string literals cut at
// their {} fields), with the table's stand-ins (URL, N, …, numbers) where the fields are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path sourceRoot = std::filesystem::path(TOV_TEST_DATA_DIR) / ".." / "..";

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The string literals of a C++ source, adjacent ones joined and escapes decoded (raw
// literals are left out: the log texts are plain ones).
std::vector<std::string> literals(const std::string& src) {
    std::vector<std::string> out;
    std::string cur;
    bool open = false;  // a literal was read and may go on with an adjacent one
    for (std::size_t i = 0; i < src.size(); ++i) {
        const char c = src[i];
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (c == '\'') {  // a character literal
            i += src[i + 1] == '\\' ? 3 : 2;
            continue;
        }
        if (c == '"' && (i == 0 || src[i - 1] != 'R')) {
            for (++i; i < src.size() && src[i] != '"'; ++i) {
                if (src[i] != '\\') {
                    cur.push_back(src[i]);
                    continue;
                }
                const char e = src[++i];
                if (e == 'n') cur.push_back('\n');
                else if (e == 't') cur.push_back('\t');
                else if (e == 'u') {
                    appendUtf8(cur, static_cast<unsigned>(std::stoul(src.substr(i + 1, 4), nullptr, 16)));
                    i += 4;
                } else cur.push_back(e);
            }
            open = true;
            continue;
        }
        if (open && !std::isspace(static_cast<unsigned char>(c))) {
            out.push_back(cur);
            cur.clear();
            open = false;
        }
    }
    if (open) out.push_back(cur);
    return out;
}

// The fixed pieces of the program's texts: every literal cut at its {} fields.
std::set<std::string> programPieces() {
    std::set<std::string> pieces;
    for (const char* dir : {"miner", "twfast", "common"}) {
        for (const auto& entry : std::filesystem::directory_iterator(sourceRoot / dir)) {
            const auto ext = entry.path().extension();
            if (ext != ".cpp" && ext != ".h") continue;
            for (const std::string& lit : literals(readFile(entry.path()))) {
                static const std::regex field(R"(\{[^{}]*\})");
                std::sregex_token_iterator it(lit.begin(), lit.end(), field, -1), end;
                for (; it != end; ++it)
                    if (!it->str().empty()) pieces.insert(it->str());
            }
        }
    }
    return pieces;
}

// The texts of the first column of the table under "### What the log lines mean".
std::vector<std::string> tableLines() {
    std::istringstream readme(readFile(sourceRoot / "README.md"));
    std::vector<std::string> out;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("### ") || line.starts_with("## ")) inSection = line == "### What the log lines mean";
        if (!inSection || !line.starts_with("| `")) continue;
        // The first cell ends at the first " | " outside an escaped \|.
        std::string cell;
        for (std::size_t i = 2; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
                cell.push_back('|');
                ++i;
            } else if (line.compare(i, 3, " | ") == 0) {
                break;
            } else {
                cell.push_back(line[i]);
            }
        }
        // One or more texts in backquotes.
        static const std::regex quoted("`([^`]+)`");
        for (std::sregex_iterator it(cell.begin(), cell.end(), quoted), end; it != end; ++it) out.push_back((*it)[1]);
    }
    return out;
}

// The stand-ins of the table: the ellipsis, the names it gives fields, numbers and words
// with digits, URLs.
const std::regex standIn(R"(…|https?://[^ ,]+|\b(URL|M|N|n|H|E|S|B|hash|reason)\b|[^ (#]*[0-9][^ ,)]*)");

// Whether `text` lies inside one piece, or is made of whole pieces, except that it may
// begin inside one and end inside one (where a stand-in stood next to it).
bool madeOfPieces(const std::string& text, const std::set<std::string>& pieces) {
    // Inside one piece, stand-ins on both sides.
    for (const std::string& p : pieces)
        if (p.find(text) != std::string::npos) return true;
    std::vector<bool> reach(text.size() + 1, false);
    // A start inside a piece: any suffix of a piece that begins the text.
    for (const std::string& p : pieces)
        for (std::size_t k = 0; k < p.size(); ++k)
            if (text.compare(0, p.size() - k, p, k) == 0 && p.size() - k <= text.size()) reach[p.size() - k] = true;
    if (text.empty()) return true;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (at != 0 && !reach[at]) continue;
        for (const std::string& p : pieces) {
            const std::size_t n = std::min(p.size(), text.size() - at);
            // A whole piece, or the start of one that ends the text.
            if (text.compare(at, n, p, 0, n) == 0 && (n == p.size() || at + n == text.size())) reach[at + n] = true;
        }
    }
    return reach[text.size()];
}

TEST(LogTable, EveryLineOfTheReadmesTableIsMadeOfTheProgramsTexts) {
    const std::set<std::string> pieces = programPieces();
    const std::vector<std::string> lines = tableLines();
    ASSERT_GE(lines.size(), 20u) << "the table was not found";
    for (const std::string& line : lines) {
        std::sregex_token_iterator it(line.begin(), line.end(), standIn, -1), end;
        for (; it != end; ++it) {
            const std::string fragment = it->str();
            if (fragment.find_first_not_of(" ") == std::string::npos) continue;
            EXPECT_TRUE(madeOfPieces(fragment, pieces)) << "\"" << fragment << "\" of the line: " << line;
        }
    }
}

TEST(LogTable, ALineThatDriftedFromTheProgramIsFound) {
    const std::set<std::string> pieces = {"node ", " failed ", " times in a row", " - switching to backup "};
    EXPECT_TRUE(madeOfPieces(" failed ", pieces));
    EXPECT_TRUE(madeOfPieces(" times in a row - switching to backup ", pieces));
    EXPECT_FALSE(madeOfPieces(" times running - switching to backup ", pieces));
    EXPECT_FALSE(madeOfPieces(" - moving to backup ", pieces));
}

}  // namespace
