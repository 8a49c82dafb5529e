/*
 * Rebuilds the stored flights from the stored telegrams in two phases. The calling thread pages
 * through the telegrams by uuid and hands each page to worker threads, which read it with the
 * flight engine and upsert the group keys of its message rows. Once those writes are done, it
 * pages through the distinct groups found in the rows and has the workers replay each batch
 * through Linking. Each phase has its own Workers queue, which holds the reader back when the
 * writers lag, and both add to one RebuildStats under a mutex. The first failure ends the rebuild.
 */
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/json_writer.h"
#include "internal/flights/engine.h"
#include "internal/flights/message.h"
#include "internal/infra/postgres/flight_linking.h"
#include "internal/infra/postgres/flight_rows.h"
#include "internal/infra/postgres/flight_sql.h"
#include "internal/infra/postgres/flight_store.h"

namespace postgres {
namespace {

using flightrows::Cell;
using flightrows::FromMicros;
using flightrows::GroupKeys;
using flightrows::Key;
using flightrows::KeysOf;
using flightrows::Linking;
using flightrows::LinkOutcome;
using flightrows::Micros;
using flightrows::Storable;
using flightrows::TextParam;
using flightrows::TimeText;
using flightrows::ToInt;

// Rebuild's page sizes: telegrams read per page, groups per transaction.
constexpr int kTelegramPage = 5000;
constexpr int kGroupPage = 500;

const Statement kTelegramPageStatement = {
    .name = "flight_telegram_page", .sql = kTelegramPageSQL, .param_types = {}};
const Statement kUpsertKeysStatement = {
    .name = "flight_upsert_keys", .sql = kUpsertKeysSQL, .param_types = {}};
const Statement kGroupPageStatement = {
    .name = "flight_group_page", .sql = kGroupPageSQL, .param_types = {}};

// Jobs run by a few threads, each on a connection of its own. At most one
// job per thread waits, so whoever submits is held back and memory stays
// flat. After a failure no other job runs.
class Workers {
 public:
  using Job = std::function<core::Status(Conn&)>;

  Workers(DB& pool, std::stop_token stop, int count) : pool_(pool) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, stop] { Work(stop); });
    }
    // Only Submit reads this, after construction, so the threads already running are not affected
    // by it. With 4 threads, 4 jobs run, 4 more wait, and the next Submit blocks.
    limit_ = static_cast<std::size_t>(count);
  }
  // After an explicit Finish the threads are gone and this call changes nothing. When the owner
  // returns early, it still runs the jobs already queued, so what they capture by reference must
  // outlive this object.
  ~Workers() { static_cast<void>(Finish()); }

  // False once a job failed (see Finish).
  bool Submit(Job job) {
    std::unique_lock lock(mu_);
    // Submitters and workers wait on the same condition variable, hence notify_all: a single
    // wake-up could land on a waiter that cannot proceed. failed_ is tested too, because after a
    // failure no worker makes room in the queue.
    changed_.wait(lock, [&] { return failed_ || queue_.size() < limit_; });
    if (failed_) return false;
    queue_.push_back(std::move(job));
    changed_.notify_all();
    return true;
  }

  // Waits until every job ran; the first failure.
  core::Status Finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      changed_.notify_all();
    }
    // mu_ must be released by now, since the workers need it to drain the queue and leave. After
    // the join nobody else writes error_, so it is read without the lock.
    threads_.clear();  // joins
    if (error_) return tl::unexpected(*error_);
    return core::Ok();
  }

 private:
  void Work(std::stop_token stop) {
    // Acquired outside mu_, so a slow connection holds up no other thread. A failure is reported
    // only when there is a job to run; a thread that finds the queue closed and empty just leaves.
    core::Result<DB::Lease> lease = pool_.Acquire(stop);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock,
                      [&] { return failed_ || closed_ || !queue_.empty(); });
        // closed_ alone does not end the thread: jobs still queued at Finish are taken first. A
        // failure ends it at once and leaves them unrun.
        if (failed_ || queue_.empty()) return;
        if (!lease) {
          Fail(lease.error());
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
      }
      if (core::Status s = job(**lease); !s) {
        std::lock_guard lock(mu_);
        Fail(s.error());
        return;
      }
    }
  }
  // With mu_ held.
  void Fail(const core::Error& e) {
    // Jobs already running when one fails may fail as well; their errors are dropped.
    if (!error_) error_ = e;
    failed_ = true;
    changed_.notify_all();
  }

  DB& pool_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::size_t limit_ = 1;
  bool closed_ = false;
  bool failed_ = false;
  std::optional<core::Error> error_;
  std::vector<std::jthread> threads_;  // last: joined first
};

struct StoredTelegram {
  std::string uuid;
  std::string content;
  int64_t received = 0;
};

// The groups of a page of telegrams, written to their message rows.
core::Status WriteGroups(Conn& conn, std::stop_token stop,
                         const std::vector<StoredTelegram>& page,
                         int64_t* written) {
  std::string json;
  core::JsonWriter w(json, /*nul_as_replacement=*/true);
  w.BeginArray();
  for (const StoredTelegram& t : page) {
    const flights::FlightMessage m =
        flights::ReadFlightMessage(t.content, FromMicros(t.received), t.uuid);
    const GroupKeys k = KeysOf(m);
    w.BeginObject();
    w.Member("u", t.uuid);
    if (k.own) {
      w.Member("a", k.own->arcid);
      w.Member("d", k.own->adep);
    }
    if (k.joined) {
      w.Member("na", k.joined->arcid);
      w.Member("nd", k.joined->adep);
    }
    w.Member("ra", TimeText(t.received));
    if (!k.own) {
      // No group replays a telegram the engine cannot read: its whole row
      // is written here, as a link writes it.
      w.MemberIfNotEmpty("c", m.category);
      w.Member("r", flights::RoleName(flights::Role::kOrphan));
      w.MemberIfNotEmpty("re", flights::ReasonCode(m.unreadable));
      if (Storable(m.filed_at)) {
        w.Member("fa", TimeText(Micros(*m.filed_at)));
      }
    }
    w.EndObject();
  }
  w.EndArray();
  // The parameter points into json, which has to stay unchanged until the call returns.
  const std::array<Param, 1> params = {TextParam(json)};
  return conn.ExecPrepared(stop, kUpsertKeysStatement, params, written);
}

}  // namespace

core::Result<FlightStore::RebuildStats> FlightStore::Rebuild(
    std::stop_token stop, std::optional<core::Instant> since,
    const std::function<void(const RebuildStats&)>& progress, int workers) {
  auto fail = [](core::Error e) {
    return tl::unexpected(
        Classified(std::move(e)).Wrap("failed to rebuild flights"));
  };
  core::Result<DB::Lease> lease = pool_.Acquire(stop);
  if (!lease) return fail(std::move(lease.error()));
  // This connection only reads the pages. Each worker leases its own, so a rebuild can hold
  // workers + 1 connections at once.
  Conn& conn = **lease;
  const std::string since_text =
      since ? TimeText(Micros(*since)) : std::string();
  // The parameter points into since_text, which is therefore kept for both phases.
  const Param since_param = since ? TextParam(since_text) : Param{};
  workers = std::max(workers, 1);

  std::mutex mu;
  RebuildStats stats;  // guarded by mu
  // Runs on the calling thread only, so progress is never entered by two threads at once. It gets
  // a copy taken under mu, and a slow callback does not keep the workers from counting.
  auto report = [&] {
    if (!progress) return;
    RebuildStats now;
    {
      std::lock_guard lock(mu);
      now = stats;
    }
    progress(now);
  };

  // First the group of every telegram, read with the flight engine.
  {
    // Declared after mu and stats, which the jobs use by reference: on an early return the
    // destructor joins the threads while both still exist.
    Workers pool(pool_, stop, workers);
    const std::string page_size = std::to_string(kTelegramPage);
    std::string after = "00000000-0000-0000-0000-000000000000";
    for (;;) {
      const std::array<Param, 3> params = {since_param, TextParam(after),
                                           TextParam(page_size)};
      core::Result<ResultHandle> res =
          conn.QueryPrepared(stop, kTelegramPageStatement, params);
      if (!res) return fail(std::move(res.error()));
      const PGresult* r = res->get();
      const int n = PQntuples(r);
      if (n == 0) break;
      // std::function needs a copyable job, and sharing the page spares copying its telegrams with
      // it. The cells are copied into strings because the result ends with this iteration.
      auto page = std::make_shared<std::vector<StoredTelegram>>();
      page->reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        page->push_back({std::string(Cell(r, i, 0)), std::string(Cell(r, i, 1)),
                         ToInt(Cell(r, i, 2))});
      }
      after = page->back().uuid;
      // A short page is the last one: 12000 telegrams come as 5000, 5000 and 2000, with no fourth
      // query. Exactly 10000 take a third query, which finds nothing and ends the loop.
      const bool last = n < kTelegramPage;
      const bool taken = pool.Submit([&, page, stop](Conn& c) -> core::Status {
        int64_t written = 0;
        if (core::Status s = WriteGroups(c, stop, *page, &written); !s) {
          return s;
        }
        std::lock_guard lock(mu);
        stats.telegrams += static_cast<int64_t>(page->size());
        stats.changed_messages += written;
        return core::Ok();
      });
      // A refusal means an earlier job failed; Finish below returns its error.
      if (!taken) break;
      report();
      if (last) break;
    }
    // The next phase finds its groups in the rows written here, so every page must be stored
    // before the first group is read.
    if (core::Status s = pool.Finish(); !s) return fail(std::move(s.error()));
  }
  report();

  // Then every group those telegrams are in, replayed whole.
  {
    Workers pool(pool_, stop, workers);
    // The cursor is the pair, compared as a row: after (ABC1, EGLL) comes (ABC1, LFPG), then
    // (ABC2, EDDF). Advancing by aircraft id alone would skip the other departures of an id split
    // across two pages.
    std::string after_arcid, after_adep;
    const std::string group_page = std::to_string(kGroupPage);
    for (;;) {
      const std::array<Param, 4> params = {since_param, TextParam(after_arcid),
                                           TextParam(after_adep),
                                           TextParam(group_page)};
      core::Result<ResultHandle> res =
          conn.QueryPrepared(stop, kGroupPageStatement, params);
      if (!res) return fail(std::move(res.error()));
      const PGresult* r = res->get();
      const int n = PQntuples(r);
      if (n == 0) break;
      auto keys = std::make_shared<std::set<Key>>();
      for (int i = 0; i < n; ++i) {
        keys->insert(
            Key{std::string(Cell(r, i, 0)), std::string(Cell(r, i, 1))});
      }
      // Assigning to a string copies the cell, which is only a view into this result.
      after_arcid = Cell(r, n - 1, 0);
      after_adep = Cell(r, n - 1, 1);
      const bool last = n < kGroupPage;
      const bool taken =
          pool.Submit([&, keys, n, stop](Conn& c) -> core::Status {
            Linking linking(c, stop);
            core::Result<LinkOutcome> out =
                linking.Run(*keys, {}, {}, std::nullopt);
            if (!out) return tl::unexpected(std::move(out.error()));
            // Taken after the replay, so that workers wait for each other only while adding up.
            std::lock_guard lock(mu);
            stats.groups += n;
            stats.flights += out->flights;
            stats.changed_flights += out->changed_flights;
            stats.changed_messages += out->changed_messages;
            return core::Ok();
          });
      if (!taken) break;
      report();
      if (last) break;
    }
    if (core::Status s = pool.Finish(); !s) return fail(std::move(s.error()));
  }
  report();
  return stats;
}

}  // namespace postgres
