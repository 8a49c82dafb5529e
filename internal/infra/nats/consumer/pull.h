#ifndef INTERNAL_INFRA_NATS_CONSUMER_PULL_H_
#define INTERNAL_INFRA_NATS_CONSUMER_PULL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/infra/nats/client_handles.h"
#include "internal/infra/nats/jetstream.h"

namespace nats::consumer {

// Pull requests to a durable consumer, sent by the service itself, and the
// deliveries they bring, received on a plain subscription to an inbox of
// its own.
//
// The client's own fetch (natsSubscription_Fetch, 3.4.1) keeps a list of
// exactly `batch` slots. When messages are already queued as it starts
// (deliveries that came after an earlier fetch had stopped waiting), it
// takes them, asks the server for the rest, and from then on stops only
// when its count equals what it asked for; with more than half a batch
// queued the count is already past that, and every further delivery is
// written beyond the list: a heap corruption. A pull request ends on the
// server when its own expiry passes there, so such late deliveries come
// whenever the server or the client runs a little behind. Here the
// deliveries go into a vector that grows, so a late one is simply the
// first of the next fetch.
//
// The deliveries are JetStream messages as the client's would be, but the
// client's acknowledgement calls refuse them (they belong to no JetStream
// subscription): answer them by publishing to their reply subject
// (AckBody and friends below). Used by one thread at a time.
class PullInbox {
 public:
  // Subscribes to a fresh inbox on `js`'s connection, for requests to the
  // consumer `consumer` of `stream`. Errors: the client's.
  static core::Result<std::unique_ptr<PullInbox>> Create(
      JetStream& js, const std::string& stream, const std::string& consumer);
  ~PullInbox();
  PullInbox(const PullInbox&) = delete;
  PullInbox& operator=(const PullInbox&) = delete;

  // Appends up to `batch` deliveries to `out`, in the order received.
  // Deliveries already queued are taken at once; with none open, no
  // request follows them. Otherwise this waits for the request still open
  // (sent ahead, or left by an earlier fetch) or sends one for `batch`
  // that the server ends before `wait` is over, until the server ends it,
  // `batch` have come, `wait` is over, or, once one has come, no other
  // follows within a few milliseconds: then the request stays open, and
  // what it brings later is the start of the next fetch. So a lone
  // telegram is handed out as it comes, not at the end of the wait; the
  // request is not asked to end itself once drained ("no_wait"), since
  // the server then counts a delivery it was about to make, and never
  // made, against the consumer's limit of deliveries. Ok with nothing
  // appended when none came. Errors: the server
  // refused the request (409, kMessaging, with the server's reason); no
  // JetStream answers on the connection (kUnavailable, transient); the
  // client's (the connection closed, say).
  core::Status Fetch(int batch, std::chrono::milliseconds wait,
                     std::vector<MsgPtr>& out);

  // With a positive `wait`, every fetch that ends with no request open
  // sends the next request at once, for a batch and with that wait, so
  // that the server delivers it while the caller works on what it got;
  // the next fetch takes what came and waits for the rest of it. Zero
  // (the default): requests leave only within a fetch.
  void RequestAhead(std::chrono::milliseconds wait) { ahead_ = wait; }

  // Tells the server that the deliveries waiting for the next fetch (late
  // ones, that came after a fetch had stopped waiting) are in progress,
  // so that they are not redelivered while the loop holds what it has in
  // hand. Takes them off the subscription first; the next fetch hands
  // them out in the order they came.
  void ReportQueued();

  // Waits for the end of the request still open (one sent ahead: briefly)
  // and gives back, with a negative acknowledgement each, whatever was
  // delivered and not handed out, so that it comes again at once rather
  // than after the ack wait. For a stop, before Unsubscribe.
  void HandBackQueued();

  // Ends the subscription; deliveries still queued are dropped and come
  // again after the consumer's ack wait.
  void Unsubscribe();

 private:
  PullInbox(JetStream& js, std::string next_subject, std::string inbox)
      : js_(js),
        next_subject_(std::move(next_subject)),
        inbox_(std::move(inbox)) {}

  // What a message on the inbox is: a delivery, or the server's word on
  // the request `request` (its status code).
  struct Kind {
    bool delivery = true;
    uint64_t request = 0;
    int status = 0;
    std::string description;
  };
  Kind KindOf(natsMsg* msg) const;
  core::Status SendRequest(int batch, std::chrono::milliseconds wait);
  // Moves the deliveries queued on the subscription to `early_`, without
  // waiting. Errors: the client's.
  core::Status TakeQueued();
  // Files a message of the inbox: a delivery goes to `early_`; the
  // server's word that ends the open request is returned.
  std::optional<Kind> Sort(MsgPtr msg);
  // One delivery of the open request came.
  void Delivered();
  // Moves up to `batch` of `early_` to `out`; how many.
  size_t HandOut(int batch, std::vector<MsgPtr>& out);

  JetStream& js_;
  const std::string next_subject_;  // where pull requests go
  const std::string inbox_;         // "<inbox>", replies to "<inbox>.<n>"
  uint64_t request_ = 0;            // the last request sent
  // Whether the last request may still deliver, what it still owes, and
  // until when it waits on the server.
  bool open_ = false;
  int owed_ = 0;
  std::chrono::steady_clock::time_point open_until_;
  std::chrono::milliseconds ahead_{0};
  SubscriptionPtr sub_;
  std::vector<MsgPtr> early_;  // taken off the subscription, not handed out
};

// How long the server keeps a pull request whose client waits `wait`: so
// much less that its end normally reaches the client before the client
// stops waiting.
std::chrono::nanoseconds PullExpiry(std::chrono::milliseconds wait);

// The bodies of the answers to a delivery, published to its reply subject.
inline constexpr std::string_view kAckBody = "+ACK";
inline constexpr std::string_view kTermBody = "+TERM";
inline constexpr std::string_view kInProgressBody = "+WPI";
// "-NAK", or with a positive delay "-NAK {"delay":<nanoseconds>}".
std::string NakBody(std::chrono::milliseconds delay);

}  // namespace nats::consumer

#endif  // INTERNAL_INFRA_NATS_CONSUMER_PULL_H_
