#ifndef INTERNAL_INFRA_NATS_CONSUMER_PORTS_H_
#define INTERNAL_INFRA_NATS_CONSUMER_PORTS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

// What the consumer's core needs of the messaging server, as small ports:
// the loops, the hold and the settler run on them, the NATS subscription
// implements them (nats_source.h), and tests drive the core with fakes and
// a clock of their own.
namespace nats::consumer {

// One fetched message: what the consumer knows of it. `ref` is the
// source's own handle of the message, opaque to the core; `payload` stays
// valid while the batch that holds the delivery is alive.
struct Delivery {
  void* ref = nullptr;
  std::string_view payload;
  std::string msg_id;
  std::string subject;
  uint64_t stream_seq = 0;
  uint64_t delivered = 1;
  // The server gave up on the message and it was read back from the
  // stream: its last delivery, which no answer reaches.
  bool given_up = false;
};

// One fetch's messages, in the order received. `keep` owns the messages
// behind the deliveries: it is released only once each was settled or
// handed back.
struct Batch {
  std::vector<Delivery> deliveries;
  std::shared_ptr<void> keep;
};

enum class FetchEnd {
  kMessages,  // at least one delivery
  kTimedOut,  // none came within the wait
  kFailed,    // the server answered with an error, or not at all
  kClosed,    // the connection is closed for good
};

// Where deliveries come from. Used by the loop's thread alone.
class Source {
 public:
  virtual ~Source() = default;
  // Fetches up to `batch` messages, waiting at most `wait`. On kFailed
  // `err` holds the client's error.
  virtual FetchEnd Fetch(int batch, std::chrono::milliseconds wait, Batch& out,
                         core::Error& err) = 0;
  virtual bool Closed() const = 0;
  // The fetch loop has had nothing in hand for a while, or a fetch failed:
  // looks the durable consumer up and makes what is gone again. Only called
  // while no message of an earlier fetch is alive. True when the consumer
  // was found or made again: a sign of it.
  virtual bool Revive() = 0;
  // Deliveries that came after a fetch had ended wait for the next one:
  // tells the server they are in progress, while the loop holds others.
  virtual void ReportQueued() {}
  // From now on each fetch asks for the next batch as it ends, the server
  // waiting up to `wait` on it, so that the batch comes while the loop
  // works on the one before.
  virtual void RequestAhead(std::chrono::milliseconds wait) { (void)wait; }
  // The server's limit of deliveries (0: none) and its ack wait, as last
  // looked up.
  virtual int64_t MaxDeliver() const = 0;
  virtual std::chrono::nanoseconds AckWait() const = 0;
};

// The answers to the server about one delivery. Each is sent without
// waiting for a confirmation; the loop's thread and the acknowledgement
// threads (acker.h, settler.h) call it, never for the same delivery at
// once. Failures are logged by the implementation.
class Acks {
 public:
  virtual ~Acks() = default;
  // True when the acknowledgement was handed to the connection.
  virtual bool Ack(const Delivery& d) = 0;
  virtual bool Nak(const Delivery& d, std::chrono::milliseconds delay) = 0;
  virtual bool Term(const Delivery& d) = 0;
  virtual void InProgress(const Delivery& d) = 0;
  // Waits (boundedly) until what was sent has left for the server.
  virtual void Flush() = 0;
};

// Where telegrams go that the service gives up on.
class DeadLetters {
 public:
  virtual ~DeadLetters() = default;
  // Errors: the publish's, marked transient when the subject has no stream
  // or the server gives no answer.
  virtual core::Status Publish(const Delivery& d,
                               const core::Error& cause) const = 0;
  virtual const std::string& topic() const = 0;
};

// The time of the core's waits: the steady clock in the service, a clock
// of their own in tests.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Sleeps until `until` or a stop. False when stopped.
  virtual bool SleepUntil(std::stop_token stop, time_point until) = 0;
};

// The steady clock, shared by every consumer of the process.
Clock& SteadyClock();

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_PORTS_H_
