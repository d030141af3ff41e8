// What tests reach inside the HTTP client (http.h), beyond its interface: the seams that
// stand in for a slow network and for a certificate authority of their own. Not for the
// program, which never calls them.
#pragma once

#include <string>

namespace qel {

// Replaces the 15-second limit, so that a slow reply need not take 15 s; 0 or less
// restores it.
void setHttpTimeoutForTests(long milliseconds);

// The certificate authorities in `pem` (PEM text) are the ones trusted on https instead
// of the system's; verification itself stays on. Empty restores the system's.
void setTrustedCAsForTests(const std::string& pem);

}  // namespace qel
