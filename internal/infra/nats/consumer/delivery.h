#ifndef INTERNAL_INFRA_NATS_CONSUMER_DELIVERY_H_
#define INTERNAL_INFRA_NATS_CONSUMER_DELIVERY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace nats::consumer {

// What a delivery is known by: the message identifier handed to the
// processor, and whether it had to be derived (then `shown` is what the
// message carried instead, for the log line).
struct Identity {
  std::string msg_id;
  bool derived = false;
  std::string shown;
};

// Where a delivered message sits in its stream, when the server said.
struct Place {
  std::string_view stream;
  uint64_t sequence = 0;
  bool known = false;
};

// The identifier of a delivery:
//   - the "Nats-Msg-Id" header when it holds a UUID, as it stands;
//   - else a version 5 UUID in the service's namespace, of the header's
//     text when there is one (the same on every delivery and instance);
//   - else of the stream, the sequence and the payload itself, so that a
//     stream made again, whose sequences start over, gives new telegrams
//     new identifiers;
//   - else (no place known) of "msg-" and `now_ns`.
// `reply` is what the log line shows when there is no header.
Identity DeriveIdentity(std::string_view header, const Place& place,
                        std::string_view payload, std::string_view reply,
                        int64_t now_ns);

// A version 5 UUID of `name` in the service's namespace, in text form.
std::string DerivedUuid(std::string_view name);

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_DELIVERY_H_
