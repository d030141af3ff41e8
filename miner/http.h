// The one HTTP client of the process: libcurl, a 15-second limit per exchange, redirects
// followed over http and https only, certificate verification on, no cookie store.
// Safe to use from any number of threads at once.
#pragma once

#include <string>

namespace qel {

// Sets up libcurl for the whole process and ignores SIGPIPE. Call once, before any
// other thread starts.
void initHttp();

}  // namespace qel
