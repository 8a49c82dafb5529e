#include "internal/infra/postgres/linking_store.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace postgres {
namespace {

// An outage or a stop: trying the parts apart now would fail the same way.
bool Unavailable(const core::Error& err) {
  return err.failure() == core::Failure::kTransient ||
         err.Is(core::Code::kCancelled);
}

}  // namespace

LinkingStore::LinkingStore(Repository& repository, BatchStore* batches,
                           FlightStore& flights)
    : repository_(repository), batches_(batches), flights_(flights) {}

core::Result<adapter::LinkingStore::Linked> LinkingStore::InsertAndLink(
    std::stop_token stop, const domain::ParsedMessage& msg) {
  core::Result<Repository::PipelinedInsert> insert = repository_.Pipelined(msg);
  if (!insert) {
    return tl::unexpected(
        std::move(insert).error().Wrap("failed to insert message"));
  }
  const LinkWrites writes{
      .steps = {insert->steps().begin(), insert->steps().end()},
      .take = [&](std::span<const ResultHandle> results)
          -> core::Result<std::set<std::string>> {
        // A row already there under this uuid holds the same telegram
        // (else Take fails): it is linked as given.
        if (core::Status s = insert->Take(results); !s) {
          return tl::unexpected(std::move(s).error());
        }
        return std::set<std::string>{};
      }};
  bool refused_row = false;
  const std::span<const domain::ParsedMessage> one(&msg, 1);
  std::vector<adapter::FlightChange> current;
  core::Result<std::vector<adapter::FlightChange>> changes =
      flights_.LinkWithin(stop, one, &writes, &refused_row, &current);
  if (changes) {
    return Linked{core::Ok(), std::move(*changes), std::move(current)};
  }
  // The row's own failure would come back the same alone.
  if (refused_row || Unavailable(changes.error())) {
    return tl::unexpected(
        std::move(changes).error().Wrap("failed to insert message"));
  }
  // The parts apart: the insert's own refusal comes back as it is, a
  // failure to link after the row is stored as the link's.
  if (core::Status st = repository_.InsertOne(stop, msg); !st) {
    return tl::unexpected(std::move(st).error());
  }
  changes = flights_.Link(stop, one);
  if (!changes) return Linked{std::move(changes).error(), {}};
  return Linked{core::Ok(), std::move(*changes)};
}

core::Result<adapter::LinkingStore::LinkedBatch> LinkingStore::StoreAndLink(
    std::stop_token stop, std::span<const domain::ParsedMessage> msgs) {
  LinkedBatch out;
  if (msgs.empty()) return out;
  if (batches_ == nullptr) {
    return core::Error(core::Code::kInvalidArgument, "no batch store");
  }
  if (batches_->method() != BatchMethod::kUnnest) {
    core::Result<std::vector<StoreOutcome>> stored =
        batches_->Store(stop, msgs);
    if (!stored) return tl::unexpected(std::move(stored).error());
    out.outcomes = std::move(*stored);
    std::vector<domain::ParsedMessage> fresh;
    for (size_t i = 0; i < msgs.size() && i < out.outcomes.size(); ++i) {
      if (out.outcomes[i] == StoreOutcome::kInserted) fresh.push_back(msgs[i]);
    }
    core::Result<std::vector<adapter::FlightChange>> changes =
        flights_.Link(stop, fresh);
    if (!changes) {
      out.link = std::move(changes).error();
    } else {
      out.changes = std::move(*changes);
    }
    return out;
  }

  core::Result<BatchStore::PipelinedStore> store = batches_->Pipelined(msgs);
  if (!store) return tl::unexpected(std::move(store).error());
  const LinkWrites writes{
      .steps = {store->steps().begin(), store->steps().end()},
      .take = [&](std::span<const ResultHandle> results)
          -> core::Result<std::set<std::string>> {
        core::Result<std::vector<StoreOutcome>> stored = store->Take(results);
        if (!stored) return tl::unexpected(std::move(stored).error());
        out.outcomes = std::move(*stored);
        // Records stored before go the single path, which tells a
        // redelivery from a reused identifier; here they are linked only
        // as the table has them.
        std::set<std::string> inserted, earlier;
        for (size_t i = 0; i < msgs.size() && i < out.outcomes.size(); ++i) {
          if (out.outcomes[i] == StoreOutcome::kInserted) {
            inserted.insert(msgs[i].Uuid);
          }
        }
        for (const domain::ParsedMessage& m : msgs) {
          if (!inserted.count(m.Uuid)) earlier.insert(m.Uuid);
        }
        return earlier;
      }};
  core::Result<std::vector<adapter::FlightChange>> changes =
      flights_.LinkWithin(stop, msgs, &writes);
  if (!changes) {
    return tl::unexpected(
        std::move(changes).error().Wrap("failed to store batch"));
  }
  out.changes = std::move(*changes);
  return out;
}

}  // namespace postgres
