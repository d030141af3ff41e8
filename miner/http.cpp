#include "miner/http.h"

#include <csignal>

#include <curl/curl.h>

namespace qel {

void initHttp() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace qel
