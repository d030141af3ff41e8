// The HTTP face of qel-devnode: routes, body limit and JSON error replies.
#pragma once

#include "tools/qel-devnode/devnode.h"

#include <httplib.h>

namespace qel::devnode {

// Installs GET /getwork, POST /submitwork and POST /heartbeat for the node on the server,
// bounds request bodies to maxBodyBytes and answers every error with a JSON object. The
// node must outlive the server.
void setupServer(httplib::Server& server, nodeState& node);

}  // namespace qel::devnode
