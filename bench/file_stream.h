#ifndef BENCH_FILE_STREAM_H_
#define BENCH_FILE_STREAM_H_

// The benchmarks' streams: on disk, limits retention, one replica, one
// subject, as the service's own stream.

#include <nats/nats.h>

#include <cstdint>
#include <string>

#include "internal/infra/nats/handles.h"

namespace e2ebench {

// Creates the stream `name` on `subject`; `max_age_ns` 0 keeps messages
// for ever.
inline natsStatus AddFileStream(jsCtx* js, const std::string& name,
                                const std::string& subject,
                                int64_t max_age_ns = 0) {
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = name.c_str();
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Retention = js_LimitsPolicy;
  sc.MaxAge = max_age_ns;
  sc.Storage = js_FileStorage;
  sc.Replicas = 1;
  jsStreamInfo* raw = nullptr;
  const natsStatus s = js_AddStream(&raw, js, &sc, nullptr, nullptr);
  nats::StreamInfoPtr si(raw);
  return s;
}

}  // namespace e2ebench

#endif  // BENCH_FILE_STREAM_H_
