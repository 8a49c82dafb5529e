/*
 * Finds out which JetStream stream, if any, keeps messages of a subject, and creates one when it
 * is needed. The lookup lists the server's streams and matches their subject patterns, telling
 * "none" (an empty name) apart from a failed request. The start-up check turns "none" into a
 * configuration error, while the set-up takes it as leave to create. Nothing is cached, so the
 * answer holds only for the moment of the request.
 */
#include "internal/infra/nats/stream_setup.h"

#include <fmt/format.h>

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

core::Result<std::string> StreamStoring(JetStream& js,
                                        std::string_view subject) {
  jsStreamInfoList* raw_list = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_Streams(&raw_list, js.ctx(), nullptr, &jerr);
  // Takes ownership before the status is looked at, so the list is freed on every return below.
  std::unique_ptr<jsStreamInfoList, StreamInfoListDeleter> list(raw_list);
  // A server without any stream answers "not found".
  if (s == NATS_NOT_FOUND) return std::string();
  if (s != NATS_OK) return js.errors().FromStatus(s, jerr);
  for (int i = 0; list && i < list->Count; ++i) {
    const jsStreamConfig* sc = list->List[i]->Config;
    // A stream listed without a configuration is skipped, because the null test ends this loop
    // before its first pass.
    for (int j = 0; sc != nullptr && j < sc->SubjectsLen; ++j) {
      // The first match in the server's order wins. The name belongs to the list, and the result
      // is built from it before the list is freed.
      if (config::SubjectMatches(sc->Subjects[j], subject)) return sc->Name;
    }
  }
  return std::string();
}

core::Status CheckStreamStores(JetStream& js, std::string_view key,
                               std::string_view subject) {
  core::Result<std::string> stream = StreamStoring(js, subject);
  if (!stream) {
    return std::move(stream).error().Wrap(
        fmt::format("failed to check {}", key));
  }
  // An empty name is a successful answer here, so it needs its own test after the error check.
  if (!stream->empty()) return core::Ok();
  return core::Errorf(core::Code::kInvalidArgument,
                      "no stream stores {} \"{}\"", key, subject)
      .Wrap("config validation failed");
}

core::Result<StreamOutcome> EnsureStream(JetStream& js, const StreamPlan& plan,
                                         bool by_name) {
  // By name, the existing stream's subjects are not compared with the plan, so success does not
  // prove that plan.subject is stored.
  if (by_name) {
    jsStreamInfo* raw_si = nullptr;
    jsErrCode jerr = jsErrCode(0);
    natsStatus s =
        js_GetStreamInfo(&raw_si, js.ctx(), plan.name.c_str(), nullptr, &jerr);
    StreamInfoPtr si(raw_si);
    if (s == NATS_OK)
      return StreamOutcome{.created = false, .stream = plan.name};
    // Only "not found" goes on to creation; after another failure it is unknown whether the stream
    // exists.
    if (s != NATS_NOT_FOUND) {
      return js.errors().FromStatus(s, jerr).Wrap("failed to look up streams");
    }
  } else {
    core::Result<std::string> stream = StreamStoring(js, plan.subject);
    if (!stream)
      return std::move(stream).error().Wrap("failed to look up streams");
    if (!stream->empty()) {
      return StreamOutcome{.created = false, .stream = std::move(*stream)};
    }
  }

  // The configuration borrows this array and the plan's strings, so they must live until
  // js_AddStream returns.
  const char* subjects[] = {plan.subject.c_str()};
  jsStreamConfig sc;
  // Sets the defaults of the fields not assigned below; called later, it would wipe the assigned
  // ones.
  jsStreamConfig_Init(&sc);
  sc.Name = plan.name.c_str();
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Retention = js_LimitsPolicy;
  // MaxAge is in nanoseconds, as is max_age, so the count passes unconverted: one hour is
  // 3600000000000.
  sc.MaxAge = plan.max_age.count();
  sc.Storage = js_FileStorage;
  sc.Replicas = plan.replicas;
  jsStreamInfo* raw_si = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_AddStream(&raw_si, js.ctx(), &sc, nullptr, &jerr);
  StreamInfoPtr si(raw_si);
  if (s != NATS_OK) {
    return js.errors().FromStatus(s, jerr).Wrap("failed to create stream " +
                                                plan.name);
  }
  return StreamOutcome{.created = true, .stream = plan.name};
}

}  // namespace nats
