#ifndef TOOLS_TOOL_NATS_H_
#define TOOLS_TOOL_NATS_H_

#include <string>

#include "internal/core/error.h"
#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace tools {

// A plain connection to a NATS server and its JetStream context, for the
// command-line tools: one connect attempt, no reconnect.
struct ToolConnection {
  explicit ToolConnection(const std::string& server) : errors(server) {}
  nats::ClientErrors errors;  // client failures, passwords removed
  nats::ConnectionPtr conn;
  nats::JsCtxPtr js;
};

// Connects to `server` (URLs comma-separated) waiting at most `timeout_ms`
// for the connection and for each JetStream request. Errors name the server
// with its password masked.
core::Result<std::unique_ptr<ToolConnection>> ConnectTool(
    const std::string& server, int timeout_ms);

}  // namespace tools

#endif  // TOOLS_TOOL_NATS_H_
