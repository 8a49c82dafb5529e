#include "internal/infra/nats/dead_letter.h"

#include <utility>

#include "internal/infra/config/subject.h"
#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats {
namespace {

struct StreamInfoListDeleter {
  void operator()(jsStreamInfoList* l) const { jsStreamInfoList_Destroy(l); }
};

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
  natsMsg* raw_out = nullptr;
  natsStatus s =
      natsMsg_Create(&raw_out, topic_.c_str(), nullptr, natsMsg_GetData(msg),
                     natsMsg_GetDataLength(msg));
  MsgPtr out(raw_out);
  const std::string id(msg_id);
  const std::string err = HeaderValue(error.Message());
  const std::string seq = std::to_string(stream_seq);
  const std::string delivered = std::to_string(deliveries);
  const std::pair<const char*, const char*> headers[] = {
      {"Nats-Msg-Id", id.c_str()},
      {"Telegram-Error", err.c_str()},
      {"Telegram-Stream-Seq", seq.c_str()},
      {"Telegram-Deliveries", delivered.c_str()},
      {"Telegram-Subject", subject != nullptr ? subject : ""},
  };
  for (const auto& [key, value] : headers) {
    if (s == NATS_OK) s = natsMsgHeader_Set(out.get(), key, value);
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
  jsStreamInfoList* raw_list = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_Streams(&raw_list, js.ctx(), nullptr, &jerr);
  std::unique_ptr<jsStreamInfoList, StreamInfoListDeleter> list(raw_list);
  if (s != NATS_OK && s != NATS_NOT_FOUND) {
    return js.errors().FromStatus(s, jerr).Wrap(
        "failed to check dead letter topic");
  }
  for (int i = 0; list && i < list->Count; ++i) {
    const jsStreamConfig* sc = list->List[i]->Config;
    for (int j = 0; sc != nullptr && j < sc->SubjectsLen; ++j) {
      if (config::SubjectMatches(sc->Subjects[j], topic)) {
        return std::make_unique<DeadLetter>(js, topic);
      }
    }
  }
  return core::Errorf(core::Code::kNotFound,
                      "no stream stores the dead letter topic \"{}\"", topic);
}

}  // namespace nats
