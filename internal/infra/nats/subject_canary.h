#ifndef INTERNAL_INFRA_NATS_SUBJECT_CANARY_H_
#define INTERNAL_INFRA_NATS_SUBJECT_CANARY_H_

#include <stop_token>
#include <string>
#include <string_view>

#include "internal/adapter/canary.h"
#include "internal/core/error.h"
#include "internal/infra/nats/jetstream.h"

namespace nats {

// True when some stream on the server stores `subject`: one of its subject
// patterns matches it. One request listing the streams (a page of up to
// 256; more streams take more). Errors: the client's, marked as
// ClientErrors::FromStatus marks them (transient, dependency "nats", when
// the server gives no answer). Safe from any thread.
core::Result<bool> StreamStoresSubject(JetStream& js, std::string_view subject);

// Whether messages published on one subject (the record topic, the dead
// letter topic) would be stored now: a stream on the server stores the
// subject. Borrows the JetStream context, which must outlive it.
class SubjectCanary : public adapter::Canary {
 public:
  SubjectCanary(JetStream& js, std::string subject);

  // Ok when a stream stores the subject (StreamStoresSubject). Errors,
  // marked transient with dependency "nats": kUnavailable "no stream stores
  // subject %q"; the client's error when the server gives no answer (other
  // refusals of the server keep the client's mark). `stop` is not observed:
  // the request ends within the JetStream request wait.
  core::Status Probe(std::stop_token stop) override;

  const std::string& subject() const { return subject_; }

 private:
  JetStream& js_;
  const std::string subject_;
};

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_SUBJECT_CANARY_H_
