#ifndef INTERNAL_INFRA_NATS_CONSUMER_LIMIT_WATCH_H_
#define INTERNAL_INFRA_NATS_CONSUMER_LIMIT_WATCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/infra/nats/client_handles.h"
#include "internal/infra/nats/jetstream.h"

namespace nats::consumer {

// A message the server gave up on: read back from the stream, with the
// deliveries the server counted.
struct GivenUp {
  MsgPtr msg;
  uint64_t stream_seq = 0;
  uint64_t deliveries = 0;
};

// The server's word that it gave up on a message of the durable consumer
// (its advisory of the limit of deliveries passed), and the message read
// back from the stream, so that the loop handles it once more as its last
// delivery instead of it vanishing without a fate.
//
// The server can give up on a message whose last delivery never reached a
// client: when the pull request it picked for that delivery ends just
// then, it counts the delivery and keeps the message for the next
// request. And a last delivery handed back at a stop, or in the hand of
// an instance that died, is given up too. The word goes to a queue group
// named after the consumer, so that one instance of several takes each.
// Used by the loop's thread alone.
class LimitWatch {
 public:
  // Subscribes on `js`'s connection. Errors: the client's.
  static core::Result<std::unique_ptr<LimitWatch>> Create(
      JetStream& js, const std::string& stream, const std::string& consumer,
      logging::Logger& logger);
  ~LimitWatch();
  LimitWatch(const LimitWatch&) = delete;
  LimitWatch& operator=(const LimitWatch&) = delete;

  // Appends up to `most` messages given up since the last call to `out`,
  // without waiting. A message the stream no longer holds is logged as
  // dropped; one that cannot be read now is tried again on the next call.
  void Take(size_t most, std::vector<GivenUp>& out);

  // Ends the subscription. Words not taken yet are logged as dropped, by
  // stream sequence: nothing else knows of those messages any more.
  void Unsubscribe();

 private:
  struct Word {
    uint64_t stream_seq = 0;
    uint64_t deliveries = 0;
  };
  LimitWatch(JetStream& js, std::string stream, logging::Logger& logger)
      : js_(js), stream_(std::move(stream)), logger_(logger) {}
  // Moves the words queued on the subscription to `words_`.
  void TakeWords();
  void LogDropped(const Word& w, const core::Error& cause);

  JetStream& js_;
  const std::string stream_;
  logging::Logger& logger_;
  SubscriptionPtr sub_;
  std::vector<Word> words_;  // taken off the subscription, not read yet
};

// The subject of the server's advisory that a message of `consumer` on
// `stream` passed its limit of deliveries.
std::string MaxDeliveriesSubject(const std::string& stream,
                                 const std::string& consumer);

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_LIMIT_WATCH_H_
