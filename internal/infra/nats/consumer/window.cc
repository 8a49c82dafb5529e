#include "internal/infra/nats/consumer/window.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "internal/infra/nats/consumer/acker.h"
#include "internal/infra/nats/consumer/sequential.h"

namespace nats::consumer {
namespace {

using logging::Field;
using namespace std::chrono_literals;

// While batches are in flight the next fetch waits only this long for
// messages, so that an idle stream does not hold up finished batches. The
// server ends such a request 10 ms before the wait is over; what it still
// delivers after the wait is the start of the next fetch (pull.h).
constexpr auto kInFlightFetch = 20ms;
// A wait for a batch in flight wakes at least this often to beat.
constexpr auto kInFlightBeat = 1s;
// Batches in flight for each one the handler stores at once. A stored
// batch waits for the stream's answers to its records on this thread, not
// on a writer; one more batch queued behind each writer keeps the writer
// busy meanwhile.
constexpr size_t kInFlightPerWriter = 2;

using Window = std::deque<std::unique_ptr<InFlight>>;

std::vector<const Delivery*> InHand(const Window& window, size_t from = 0) {
  std::vector<const Delivery*> out;
  for (size_t k = from; k < window.size(); ++k) {
    for (const Delivery& d : window[k]->batch.deliveries) out.push_back(&d);
  }
  return out;
}

class Loop {
 public:
  Loop(Parts& p, adapter::BatchHandler& handler, Acks& batch_acks)
      : p_(p),
        handler_(handler),
        single_(p),
        acker_(batch_acks, p.options.observer) {}

  End Run(std::stop_token stop, int batch, std::chrono::milliseconds wait);

 private:
  void Begin(std::stop_token stop, InFlight& f);
  // Waits until `ready(until)` holds, reporting every message in hand in
  // progress when due.
  template <typename Ready>
  End Await(std::stop_token stop, Ready ready);
  // Settles the oldest batch; the caller removes it when kDone.
  End SettleOldest(std::stop_token stop);

  Parts& p_;
  adapter::BatchHandler& handler_;
  SinglePath single_;
  Window window_;
  // Declared after `window_`: gone first, once it has acknowledged what it
  // was handed.
  Acker acker_;
};

void Loop::Begin(std::stop_token stop, InFlight& f) {
  std::vector<adapter::BatchItem> items;
  items.reserve(f.batch.deliveries.size());
  for (const Delivery& d : f.batch.deliveries) {
    if (p_.options.observer) p_.options.observer->Received();
    f.bytes += d.payload.size();
    items.push_back({d.payload, d.msg_id});
  }
  if (p_.options.observer) p_.options.observer->Beat();
  f.ticket = handler_.Begin(stop, items);
}

template <typename Ready>
End Loop::Await(std::stop_token stop, Ready ready) {
  for (;;) {
    if (ready(std::min(p_.hold.due(), p_.clock.Now() + kInFlightBeat))) {
      return End::kDone;
    }
    if (stop.stop_requested()) return End::kStopped;
    if (p_.source.Closed()) return End::kClosed;
    p_.hold.ReportIfDue(InHand(window_));
    if (p_.options.observer) p_.options.observer->Beat();
  }
}

End Loop::SettleOldest(std::stop_token stop) {
  InFlight& f = *window_.front();
  if (End end = Await(stop,
                      [&](Clock::time_point until) {
                        return f.ticket->WaitDone(stop, until);
                      });
      end != End::kDone) {
    return end;
  }
  const std::vector<adapter::BatchOutcome> outcomes = f.ticket->Outcomes();
  const std::vector<Delivery>& ds = f.batch.deliveries;
  auto done = [&](size_t i) {
    return i < outcomes.size() && outcomes[i] == adapter::BatchOutcome::kDone;
  };
  bool whole = true;
  for (size_t i = 0; i < ds.size(); ++i) whole = whole && done(i);
  if (whole) {
    acker_.Hand(std::move(window_.front()));
    return End::kDone;
  }
  // What was handed earlier is acknowledged before this batch's messages.
  acker_.Drain();

  // Settled messages first; the rest keep their fetch order.
  std::vector<const Delivery*> rest;
  for (size_t i = 0; i < ds.size(); ++i) {
    if (done(i)) {
      p_.settler.Ack(ds[i]);
    } else {
      rest.push_back(&ds[i]);
    }
  }
  if (rest.empty()) return End::kDone;

  // The stores of the later batches are over first: the single path then
  // never waits behind them for a pool connection, and during an outage
  // they have failed as well instead of retrying beside the held message.
  for (size_t k = 1; k < window_.size(); ++k) {
    adapter::BatchTicket& later = *window_[k]->ticket;
    if (End end = Await(stop,
                        [&](Clock::time_point until) {
                          return later.WaitStored(stop, until);
                        });
        end != End::kDone) {
      return end;
    }
  }
  // A held message keeps the rest of its batch and every later batch in
  // progress.
  std::vector<const Delivery*> in_hand = rest;
  const std::vector<const Delivery*> later = InHand(window_, 1);
  in_hand.insert(in_hand.end(), later.begin(), later.end());
  const std::span<const Delivery* const> held(in_hand);
  End end = End::kDone;
  size_t i = 0;
  for (; i < rest.size() && end == End::kDone; ++i) {
    if (stop.stop_requested()) {
      end = End::kStopped;
      break;
    }
    // The batch parsed these and told of them; a record it could not
    // make (an empty payload) is told of by the single path alone.
    end = single_.Handle(stop, *rest[i], held.subspan(i),
                         /*tried=*/!rest[i]->payload.empty());
    if (end != End::kDone) break;
  }
  // The single path keeps its acknowledgements; the window fetches on its
  // own, so they leave now.
  p_.settler.FlushAcks();
  if (end == End::kStopped) {
    // The messages of this batch not yet settled go back with the later
    // batches: the caller hands back what is still in the window.
    std::vector<const Delivery*> back(rest.begin() + i, rest.end());
    p_.settler.HandBack(back);
    window_.front()->batch.deliveries.clear();
  }
  return end;
}

End Loop::Run(std::stop_token stop, int batch, std::chrono::milliseconds wait) {
  const size_t most = kInFlightPerWriter *
                      static_cast<size_t>(std::max(1, handler_.MaxInFlight()));
  size_t bytes = 0;
  auto last_sign = p_.clock.Now();
  // The server sends the next batch while this thread begins and settles
  // batches; the short wait keeps a request that nobody takes brief.
  p_.source.RequestAhead(kInFlightFetch);
  End end = End::kDone;
  auto settle = [&] {
    const size_t oldest_bytes = window_.front()->bytes;
    end = SettleOldest(stop);
    if (end != End::kDone) return;
    bytes -= oldest_bytes;
    window_.pop_front();
    // The oldest message in hand tells when the next report is due.
    if (!window_.empty()) p_.hold.NotBefore(window_.front()->fetched_at);
  };

  while (end == End::kDone && !stop.stop_requested()) {
    if (p_.options.observer) p_.options.observer->Beat();
    // Finished batches first, so that their messages are acknowledged
    // before the next fetch.
    while (end == End::kDone && !window_.empty() &&
           window_.front()->ticket->WaitDone(stop, p_.clock.Now())) {
      settle();
    }
    if (end != End::kDone) break;

    if (window_.size() < most && bytes < kMaxBytesInFlight) {
      auto f = std::make_unique<InFlight>();
      core::Error err;
      const auto began = p_.clock.Now();
      const FetchEnd fetched = p_.source.Fetch(
          batch, window_.empty() ? wait : kInFlightFetch, f->batch, err);
      if (fetched == FetchEnd::kMessages) {
        last_sign = p_.clock.Now();
        if (p_.options.observer) p_.options.observer->JetStreamAnswered();
        f->fetched_at = began;
        p_.hold.SetPeriod(InProgressPeriod(p_.options, p_.source.AckWait()));
        if (window_.empty()) p_.hold.Fetched(began);
        Begin(stop, *f);
        bytes += f->bytes;
        window_.push_back(std::move(f));
        continue;
      }
      if (fetched == FetchEnd::kClosed || p_.source.Closed()) {
        end = End::kClosed;
        break;
      }
      if (fetched == FetchEnd::kFailed) {
        p_.logger.Error("Failed to fetch messages", {Field::Err("error", err)});
        if (p_.options.observer) {
          p_.options.observer->JetStreamFailed(err.Message());
        }
      }
      if (window_.empty()) {
        // No message of the subscription is left in hand when it is made
        // again.
        acker_.Drain();
        RestAfterEmptyFetch(stop, p_, fetched, began, last_sign);
        continue;
      }
    }
    // The window is full, or nothing new came: wait for the oldest batch.
    settle();
  }
  // The acknowledgements leave before the rest is handed back.
  acker_.Drain();
  p_.settler.FlushAcks();
  if (end == End::kClosed) return end;
  // Settled messages among them ignore the negative acknowledgement.
  p_.settler.HandBack(InHand(window_));
  return End::kStopped;
}

}  // namespace

End RunWindow(std::stop_token stop, Parts& parts,
              adapter::BatchHandler& handler, Acks& batch_acks, int batch,
              std::chrono::milliseconds wait) {
  Loop loop(parts, handler, batch_acks);
  return loop.Run(stop, batch, wait);
}

}  // namespace nats::consumer
