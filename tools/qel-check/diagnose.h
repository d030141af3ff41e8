// What qel-check says about each thing it looks at: the address, the URL's shape, the
// failure of an exchange, an HTTP status, a reply and a job. Every function returns
// findings; none prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "miner/replies.h"

namespace qelcheck {

enum class severity { note, warning, problem };

struct finding {
    severity Level;
    std::string Text;
};

// Which address rule fails first (the rules of the miner's address test, in its order);
// empty when the address passes.
std::string addressProblem(std::string_view address);

// What the base URL's form will do to the miner's requests.
std::vector<finding> urlFindings(std::string_view url);

// The password of the URL's user information, if any (to be kept out of every output).
std::string urlPassword(std::string_view url);

// The proxy that libcurl takes from the environment for this URL, redacted, or a note
// that none is set.
std::vector<finding> proxyFindings(std::string_view url);

// Likely causes of a failed exchange, from the HTTP client's error text.
std::vector<finding> transportFindings(std::string_view error);

// What an HTTP status code of the final reply suggests; nothing for 2xx.
std::vector<finding> statusFindings(long status);

// The node's own error text in a JSON reply ("error", "message", "msg", "reason", or an
// "error" object's "message"), control characters escaped; empty when there is none.
std::string nodeErrorText(std::string_view body);

// The start of a body that is not a JSON object, control characters escaped.
std::string bodySnippet(std::string_view body);

// What the miner would make of a decoded job whose header is not empty.
std::vector<finding> jobFindings(const qel::work& job);

}  // namespace qelcheck
