/*
 * Opens a connection, then a JetStream context on it; the connect steps share one status, so the
 * first failure skips the rest and becomes the returned error.
 */
#include "tools/tool_nats.h"

namespace tools {

core::Result<std::unique_ptr<ToolConnection>> ConnectTool(
    const std::string& server, int timeout_ms) {
  auto c = std::make_unique<ToolConnection>(server);
  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  nats::OptionsPtr opts(raw_opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts.get(), server.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), timeout_ms);
  natsConnection* raw_conn = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&raw_conn, opts.get());
  // Stored before the status check so that the early return needs no cleanup of its own.
  c->conn.reset(raw_conn);
  if (s != NATS_OK) {
    return c->errors.FromStatus(s).Wrap("cannot connect to " +
                                        nats::ServerAddress(server));
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  // Set after jsOptions_Init, which resets the whole struct and would wipe it.
  jo.Wait = timeout_ms;
  jsCtx* raw_js = nullptr;
  s = natsConnection_JetStream(&raw_js, c->conn.get(), &jo);
  c->js.reset(raw_js);
  if (s != NATS_OK) {
    return c->errors.FromStatus(s).Wrap("no JetStream context");
  }
  return c;
}

}  // namespace tools
