#include "internal/infra/nats/dead_letter.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"
#include "internal/infra/nats/subject_canary.h"

namespace nats {
namespace {

// Says that the dead letter carries only the first bytes of the payload,
// and how long the whole payload was.
constexpr char kTruncatedHeader[] = "Telegram-Payload-Truncated";

// The bytes the client sends for a header block: the version line, one
// line per value and the empty line that ends the block.
size_t HeaderBytes(
    const std::vector<std::pair<const char*, std::string>>& headers) {
  size_t n = std::strlen("NATS/1.0\r\n") + std::strlen("\r\n");
  for (const auto& [key, value] : headers) {
    n += std::strlen(key) + std::strlen(": ") + value.size() +
         std::strlen("\r\n");
  }
  return n;
}

// How many bytes of a payload of `length` a message with `headers` can
// carry when the server takes at most `max_payload` bytes of headers and
// payload together: all of them, or, with the truncation header added, as
// many as fit beside it. A server that did not tell its limit (0) gets the
// whole payload.
size_t KeptLength(std::vector<std::pair<const char*, std::string>> headers,
                  size_t length, int64_t max_payload) {
  if (max_payload <= 0) return length;
  const auto max = static_cast<size_t>(max_payload);
  if (HeaderBytes(headers) + length <= max) return length;
  headers.emplace_back(kTruncatedHeader, std::to_string(length));
  const size_t header_bytes = HeaderBytes(headers);
  return header_bytes < max ? max - header_bytes : 0;
}

// A header value on one line: the error text may hold line breaks.
std::string HeaderValue(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

DeadLetter::DeadLetter(JetStream& js, std::string topic)
    : js_(js), topic_(std::move(topic)) {}

core::Status DeadLetter::Publish(natsMsg* msg, std::string_view msg_id,
                                 const core::Error& error, uint64_t stream_seq,
                                 uint64_t deliveries) const {
  const char* subject = natsMsg_GetSubject(msg);
  const std::string id(msg_id);
  const std::string err = HeaderValue(error.Message());
  const std::string seq = std::to_string(stream_seq);
  const std::string delivered = std::to_string(deliveries);
  std::vector<std::pair<const char*, std::string>> headers = {
      {"Nats-Msg-Id", id},
      {"Telegram-Error", err},
      {"Telegram-Stream-Seq", seq},
      {"Telegram-Deliveries", delivered},
      {"Telegram-Subject", subject != nullptr ? subject : ""},
  };
  const char* data = natsMsg_GetData(msg);
  const int length = natsMsg_GetDataLength(msg);
  const size_t kept =
      KeptLength(headers, static_cast<size_t>(length),
                 natsConnection_GetMaxPayload(js_.connection()));
  if (kept < static_cast<size_t>(length)) {
    headers.emplace_back(kTruncatedHeader, std::to_string(length));
  }

  natsMsg* raw_out = nullptr;
  natsStatus s = natsMsg_Create(&raw_out, topic_.c_str(), nullptr, data,
                                static_cast<int>(kept));
  MsgPtr out(raw_out);
  for (const auto& [key, value] : headers) {
    if (s == NATS_OK) s = natsMsgHeader_Set(out.get(), key, value.c_str());
  }
  jsErrCode jerr = jsErrCode(0);
  if (s == NATS_OK) {
    jsPubAck* raw_ack = nullptr;
    s = js_PublishMsg(&raw_ack, js_.ctx(), out.get(), nullptr, &jerr);
    PubAckPtr ack(raw_ack);
  }
  if (s != NATS_OK) {
    return js_.errors().FromStatus(s, jerr).Wrap(
        "failed to publish dead letter");
  }
  return core::Ok();
}

core::Result<std::unique_ptr<DeadLetter>> ProvideDeadLetter(
    JetStream& js, const config::Config& cfg) {
  const std::string& topic = cfg.Publisher.DeadLetterTopic;
  if (topic.empty()) return std::unique_ptr<DeadLetter>();
  core::Result<bool> stored = StreamStoresSubject(js, topic);
  if (!stored) {
    return std::move(stored).error().Wrap("failed to check dead letter topic");
  }
  if (*stored) return std::make_unique<DeadLetter>(js, topic);
  return core::Errorf(core::Code::kNotFound,
                      "no stream stores the dead letter topic \"{}\"", topic);
}

}  // namespace nats
