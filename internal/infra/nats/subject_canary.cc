/*
 * Answers whether a subject is stored by a stream right now, and offers that answer as a health
 * probe. Each probe asks the server afresh and keeps no result, so a stream added or removed later
 * shows up in the next probe.
 */
#include "internal/infra/nats/subject_canary.h"

#include <memory>
#include <utility>

#include "internal/infra/config/subject.h"
#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats {
namespace {

struct StreamInfoListDeleter {
  void operator()(jsStreamInfoList* l) const { jsStreamInfoList_Destroy(l); }
};

}  // namespace

core::Result<bool> StreamStoresSubject(JetStream& js,
                                       std::string_view subject) {
  jsStreamInfoList* raw_list = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_Streams(&raw_list, js.ctx(), nullptr, &jerr);
  // Owns the list from here on, so the early returns, including the one on a match, free it.
  std::unique_ptr<jsStreamInfoList, StreamInfoListDeleter> list(raw_list);
  // A server without any stream answers "not found".
  if (s == NATS_NOT_FOUND) return false;
  if (s != NATS_OK) return js.errors().FromStatus(s, jerr);
  for (int i = 0; list && i < list->Count; ++i) {
    const jsStreamConfig* sc = list->List[i]->Config;
    for (int j = 0; sc != nullptr && j < sc->SubjectsLen; ++j) {
      if (config::SubjectMatches(sc->Subjects[j], subject)) return true;
    }
  }
  return false;
}

SubjectCanary::SubjectCanary(JetStream& js, std::string subject)
    : js_(js), subject_(std::move(subject)) {}

core::Status SubjectCanary::Probe(std::stop_token) {
  core::Result<bool> stored = StreamStoresSubject(js_, subject_);
  // Passed on unchanged, which keeps the mark the client error already carries.
  if (!stored) return std::move(stored).error();
  // The request itself succeeded here, so no client error exists to pass on and the failure is
  // built and marked by hand.
  if (!*stored) {
    return core::Errorf(core::Code::kUnavailable,
                        "no stream stores subject \"{}\"", subject_)
        .Mark(core::Failure::kTransient, kNatsDependency);
  }
  return core::Ok();
}

}  // namespace nats
