#include "internal/infra/nats/consumer/single.h"

#include <random>
#include <string>
#include <utility>

#include "internal/app/settle_policy.h"
#include "internal/core/idle_work.h"

namespace nats::consumer {
namespace {

using logging::Field;

double RandomUnit() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// The parse ahead of the next telegram, posted as idle work of the loop's
// thread while the current one waits for its first round trip.
struct Ahead {
  const std::function<void(std::string_view)>* parse = nullptr;
  std::string_view payload;
};
thread_local Ahead ahead;

void PostParseAhead(const ConsumerOptions& o,
                    std::span<const Delivery* const> in_hand) {
  if (!o.parse_ahead || in_hand.size() < 2) return;
  ahead = {&o.parse_ahead, in_hand[1]->payload};
  (void)core::PostIdleWork(
      [](void*) {
        const Ahead a = std::exchange(ahead, {});
        if (a.parse != nullptr && !a.payload.empty()) (*a.parse)(a.payload);
      },
      nullptr);
}

}  // namespace

End SinglePath::Handle(std::stop_token stop, const Delivery& d,
                       std::span<const Delivery* const> in_hand, bool tried) {
  const ConsumerOptions& o = p_.options;
  int holds = 0;
  int blamed = 0;
  for (bool first = true;; first = false) {
    p_.hold.ReportIfDue(in_hand);
    if (o.observer) o.observer->Beat();
    if (first) PostParseAhead(o, in_hand);
    core::Status st = Process(stop, d, first, tried || !first);
    // A parse ahead that found no wait to run in runs now.
    core::RunIdleWork();
    if (st) {
      p_.hold.End();
      p_.settler.AckLater(d);
      return End::kDone;
    }
    // The telegrams done before this one are not kept waiting by its
    // failure, however long it is held.
    p_.settler.FlushAcks();
    const core::Error& err = st.error();
    if (stop.stop_requested()) return End::kStopped;

    // What the held telegram's outage is told by: the canary's own error
    // names what is missing (a table, a stream for a subject).
    core::Error outage = err;
    app::SettleCase c;
    c.failure = err.failure();
    c.delivered = d.delivered;
    c.max_deliver = p_.source.MaxDeliver();
    c.dead_letter = p_.settler.has_dead_letters();
    c.holds = holds;
    if (c.failure == core::Failure::kTransient) {
      if (Closed()) return End::kClosed;
      const std::optional<core::Status> probe = Probe(stop, err.dependency());
      c.dependency_healthy = probe && probe->has_value();
      if (probe && !probe->has_value()) outage = probe->error();
      if (c.dependency_healthy) c.blamed_tries = ++blamed;
    }
    const app::Decision decision = app::DecideSettle(c, o, RandomUnit());
    if (decision.action == app::Settle::kHold) {
      if (!c.dependency_healthy) p_.hold.Begin(err.dependency(), d, outage);
      ++holds;
      if (!p_.hold.Wait(stop, decision.delay, in_hand,
                        [this] { return Closed(); })) {
        return Closed() ? End::kClosed : End::kStopped;
      }
      continue;
    }
    p_.hold.End();
    p_.logger.Error(
        "Failed to process message",
        {Field::String("subject", d.subject), Field::Err("error", err)});
    switch (decision.action) {
      case app::Settle::kNak:
        p_.settler.Nak(d, decision.delay);
        return End::kDone;
      case app::Settle::kDeadLetter:
        return DeadLetter(stop, d, err, in_hand);
      default:
        p_.settler.Drop(d, err);
        return End::kDone;
    }
  }
}

core::Status SinglePath::Process(std::stop_token stop, const Delivery& d,
                                 bool first, bool retry) {
  if (first) {
    p_.logger.Debug(
        "Processing message",
        {Field::String("subject", d.subject), Field::String("msg_id", d.msg_id),
         Field::Int("data_size", static_cast<int64_t>(d.payload.size()))});
  }
  core::Status st =
      retry ? p_.handler.Retry(std::move(stop), d.payload, d.msg_id)
            : p_.handler.Handle(std::move(stop), d.payload, d.msg_id);
  if (!st) {
    return std::move(st.error()).Wrap("processor error");
  }
  return core::Ok();
}

std::optional<core::Status> SinglePath::Probe(std::stop_token stop,
                                              std::string_view dependency) {
  for (const auto& [name, canary] : p_.options.canaries) {
    if (name == dependency && canary != nullptr) return canary->Probe(stop);
  }
  return std::nullopt;
}

End SinglePath::DeadLetter(std::stop_token stop, const Delivery& d,
                           const core::Error& cause,
                           std::span<const Delivery* const> in_hand) {
  for (int attempt = 0;; ++attempt) {
    core::Status st = p_.settler.DeadLetter(d, cause);
    if (st) {
      p_.hold.End();
      return End::kDone;
    }
    if (st.error().failure() != core::Failure::kTransient) {
      // Nothing mends it: the telegram is given up with its line rather
      // than left to a redelivery that would fail the same way.
      p_.hold.End();
      p_.logger.Error("Failed to process message",
                      {Field::String("subject", d.subject),
                       Field::Err("error", st.error())});
      p_.settler.Drop(d, cause);
      return End::kDone;
    }
    // The dead-letter subject is a dependency like the output: while it
    // has no stream, or no answer comes, the telegram waits in hand.
    const core::Error& failed = st.error();
    p_.hold.Begin(failed.dependency(), d,
                  failed.Wrap("dead letter topic \"" +
                              p_.settler.dead_letters()->topic() + "\""));
    if (!p_.hold.Wait(stop, app::HoldDelay(p_.options, attempt, RandomUnit()),
                      in_hand, [this] { return Closed(); })) {
      return Closed() ? End::kClosed : End::kStopped;
    }
  }
}

}  // namespace nats::consumer
