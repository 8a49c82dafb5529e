#ifndef INTERNAL_INFRA_NATS_STREAM_SETUP_H_
#define INTERNAL_INFRA_NATS_STREAM_SETUP_H_

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

// The name of the stream that stores `subject` (one of its subject patterns
// matches it), or empty when none does. One request listing the streams.
// Errors: the client's, marked as ClientErrors::FromStatus marks them.
core::Result<std::string> StreamStoring(JetStream& js,
                                        std::string_view subject);

// Ok when a stream stores `subject`, the value of the configuration key
// `key` ("publisher.topic"): messages published there would be kept. For
// the start of the service, which cannot work otherwise. Errors:
// kInvalidArgument "config validation failed: no stream stores <key>
// \"<subject>\"" when none does; the client's error wrapped "failed to check
// <key>" when the server gives no answer.
core::Status CheckStreamStores(JetStream& js, std::string_view key,
                               std::string_view subject);

// A stream the service needs, as the set-up makes it: limits retention,
// file storage.
struct StreamPlan {
  std::string name;
  std::string subject;
  int replicas = 1;
  // Messages older than this are removed; zero keeps them until removed.
  std::chrono::nanoseconds max_age{0};
};

// What EnsureStream found.
struct StreamOutcome {
  bool created = false;
  // The stream that stores the subject: plan.name when created, else the
  // one that was there.
  std::string stream;
};

// Creates the stream of `plan` unless one already stores its subject (or,
// with `by_name`, unless a stream of that name exists, whatever it
// stores); an existing stream is left as it is. Errors: the client's (a
// name in use by a stream of other subjects, subjects that overlap another
// stream's, more replicas than the servers), wrapped "failed to create
// stream <name>", or "failed to look up streams".
core::Result<StreamOutcome> EnsureStream(JetStream& js, const StreamPlan& plan,
                                         bool by_name = false);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_STREAM_SETUP_H_
