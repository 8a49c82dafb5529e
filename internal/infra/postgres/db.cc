#include "internal/infra/postgres/db.h"

#include <algorithm>
#include <string>

namespace postgres {
namespace {

// A connection idle longer than this is pinged before it is handed out:
// the server may have ended it meanwhile.
constexpr std::chrono::seconds kPingIdleAfter{1};
// First wait before the background thread tries again to open a
// connection that failed; doubled up to the health-check period.
constexpr std::chrono::seconds kFirstRetry{1};

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

core::Error Classified(core::Error err) {
  if (!err.marked() &&
      (err.Is(core::Code::kUnavailable) || err.Is(core::Code::kTimeout))) {
    err.Mark(core::Failure::kTransient, kPostgresDependency);
  }
  return err;
}

core::Failure FailureOfSqlState(std::string_view state) {
  // The server, or this statement's run on it, is failing.
  if (state.starts_with("08") || state.starts_with("53") || state == "57P01" ||
      state == "57P02" || state == "57P03" || state == "57014" ||
      state == "40001" || state == "40P01") {
    return core::Failure::kTransient;
  }
  // Every telegram's insert would meet these: a read-only database (as on a
  // standby right after a failover), a table, column, database or privilege
  // that is missing, a login that is refused.
  if (state == "25006" || state == "42P01" || state == "42501" ||
      state == "42703" || state == "3D000" || state.starts_with("28")) {
    return core::Failure::kTransient;
  }
  return core::Failure::kTelegram;
}

DB::Lease::~Lease() {
  if (conn_) db_->Release(std::move(conn_));
}

DB::DB(ConnInfo info, PoolOptions options)
    : info_(std::move(info)),
      options_(options),
      keep_open_(std::min(options.min_conns, options.max_conns)) {}

core::Result<std::unique_ptr<DB>> DB::Create(ConnInfo info,
                                             PoolOptions options) {
  if (options.max_conns < 1) {
    return core::Errorf(core::Code::kInvalidArgument,
                        "max_conns must be at least 1, got {}",
                        options.max_conns);
  }
  if (options.min_conns < 0) {
    return core::Errorf(core::Code::kInvalidArgument,
                        "min_conns must not be negative, got {}",
                        options.min_conns);
  }
  std::unique_ptr<DB> db(new DB(std::move(info), options));
  db->upkeep_ = std::jthread(
      [raw = db.get()](std::stop_token stop) { raw->Upkeep(stop); });
  return db;
}

DB::~DB() {
  upkeep_.request_stop();
  if (upkeep_.joinable()) upkeep_.join();
}

bool DB::Expired(const Conn& conn, Clock::time_point now) const {
  return now - conn.created_at() >= options_.max_conn_lifetime;
}

core::Result<DB::Lease> DB::Acquire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    if (stop.stop_requested()) {
      return core::Error(core::Code::kCancelled,
                         "cancelled while waiting for a connection");
    }
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      const Clock::time_point now = Clock::now();
      if (Expired(*conn, now)) {
        Destroy(std::move(conn));
      } else if (now - conn->last_used() <= kPingIdleAfter) {
        return Lease(this, std::move(conn));
      } else if (core::Status ping = conn->Ping(stop); ping) {
        return Lease(this, std::move(conn));
      } else {
        Destroy(std::move(conn));
        if (ping.error().Is(core::Code::kCancelled)) return ping.error();
      }
      lock.lock();
      continue;
    }
    if (total_ < options_.max_conns) {
      ++total_;
      lock.unlock();
      core::Result<std::unique_ptr<Conn>> conn = Conn::Open(info_, stop);
      if (!conn) {
        lock.lock();
        --total_;
        top_up_ = true;
        lock.unlock();
        available_.notify_one();
        upkeep_wake_.notify_one();
        return conn.error();
      }
      return Lease(this, std::move(*conn));
    }
    available_.wait(lock, stop, [this] {
      return !idle_.empty() || total_ < options_.max_conns;
    });
  }
}

void DB::Release(std::unique_ptr<Conn> conn) {
  const Clock::time_point now = Clock::now();
  if (conn->Broken() || Expired(*conn, now)) {
    Destroy(std::move(conn));
    return;
  }
  conn->set_last_used(now);
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }
  available_.notify_one();
}

void DB::Destroy(std::unique_ptr<Conn> conn) {
  conn.reset();
  {
    std::lock_guard lock(mu_);
    --total_;
    if (total_ < keep_open_) top_up_ = true;
  }
  available_.notify_one();
  upkeep_wake_.notify_one();
}

bool DB::TopUp(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(mu_);
      if (total_ >= keep_open_) return true;
      ++total_;
    }
    core::Result<std::unique_ptr<Conn>> conn = Conn::Open(info_, stop);
    if (!conn) {
      {
        std::lock_guard lock(mu_);
        --total_;
      }
      available_.notify_one();
      return false;
    }
    (*conn)->set_last_used(Clock::now());
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(*conn));
    }
    available_.notify_one();
  }
  return true;
}

void DB::HealthCheck(std::stop_token stop) {
  const Clock::time_point now = Clock::now();
  std::vector<std::unique_ptr<Conn>> close;
  std::vector<std::unique_ptr<Conn>> check;
  {
    std::lock_guard lock(mu_);
    int remaining = total_;
    std::vector<std::unique_ptr<Conn>> keep;
    // Oldest use first, so the longest idle go first.
    for (std::unique_ptr<Conn>& conn : idle_) {
      const bool too_idle =
          now - conn->last_used() >= options_.max_conn_idle_time &&
          remaining > keep_open_;
      if (Expired(*conn, now) || too_idle) {
        --remaining;
        close.push_back(std::move(conn));
      } else if (now - conn->last_used() >= options_.health_check_period) {
        check.push_back(std::move(conn));
      } else {
        keep.push_back(std::move(conn));
      }
    }
    idle_ = std::move(keep);
  }
  for (std::unique_ptr<Conn>& conn : close) Destroy(std::move(conn));
  for (std::unique_ptr<Conn>& conn : check) {
    if (conn->Ping(stop)) {
      std::lock_guard lock(mu_);
      idle_.insert(idle_.begin(), std::move(conn));
    } else {
      Destroy(std::move(conn));
    }
  }
  if (!check.empty()) available_.notify_all();
}

void DB::Upkeep(std::stop_token stop) {
  Clock::time_point next_check = Clock::now() + options_.health_check_period;
  std::chrono::seconds retry = kFirstRetry;
  // Clock::time_point::min() while no retry is pending.
  Clock::time_point retry_at = Clock::time_point::min();
  while (!stop.stop_requested()) {
    if (Clock::now() >= retry_at) {
      if (TopUp(stop)) {
        retry_at = Clock::time_point::min();
        retry = kFirstRetry;
      } else {
        retry_at = Clock::now() + retry;
        retry = std::min<std::chrono::seconds>(retry * 2,
                                               options_.health_check_period);
      }
    }
    if (Clock::now() >= next_check) {
      HealthCheck(stop);
      next_check = Clock::now() + options_.health_check_period;
    }
    Clock::time_point wake = next_check;
    if (retry_at != Clock::time_point::min()) wake = std::min(wake, retry_at);
    std::unique_lock lock(mu_);
    upkeep_wake_.wait_until(lock, stop, wake, [this] { return top_up_; });
    if (top_up_) {
      top_up_ = false;
      // A failed connect is not retried sooner than its back-off allows.
    }
  }
}

DB::Stats DB::stats() const {
  std::lock_guard lock(mu_);
  return Stats{.total = total_, .idle = static_cast<int>(idle_.size())};
}

core::Status DB::Ping(std::stop_token stop) {
  core::Result<Lease> lease = Acquire(stop);
  if (!lease) return lease.error();
  return (*lease)->Ping(stop);
}

core::Status DB::Exec(std::stop_token stop, const Statement& stmt,
                      std::span<const Param> params, int64_t* affected) {
  core::Result<Lease> lease = Acquire(stop);
  if (!lease) return Classified(std::move(lease).error());
  core::Status st = (*lease)->ExecPrepared(stop, stmt, params, affected);
  if (!st) return Classified(std::move(st).error());
  return st;
}

core::Result<int64_t> DB::CopyFrom(std::stop_token stop,
                                   std::string_view schema,
                                   std::string_view table,
                                   std::span<const std::string_view> columns,
                                   std::string_view data) {
  std::string sql =
      "COPY " + QuoteIdentifier(schema) + "." + QuoteIdentifier(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += QuoteIdentifier(columns[i]);
  }
  sql += ") FROM STDIN WITH (FORMAT binary)";
  core::Result<Lease> lease = Acquire(stop);
  if (!lease) return Classified(std::move(lease).error());
  core::Result<int64_t> copied = (*lease)->CopyFrom(stop, sql, data);
  if (!copied) return Classified(std::move(copied).error());
  return copied;
}

core::Result<std::unique_ptr<DB>> ProvideDB(const config::Config& cfg) {
  core::Result<ConnInfo> info = ParseConnString(cfg.Postgres.URL);
  if (!info) {
    return std::move(info.error()).Wrap("failed to parse postgres URL");
  }
  PoolOptions options;
  options.max_conns = cfg.Postgres.MaxConns;
  // The configuration passes pool sizes on unchecked; a negative number of
  // connections to keep open can only mean none.
  options.min_conns = std::max(cfg.Postgres.MinConns, 0);
  options.max_conn_lifetime = std::chrono::hours(1);
  options.max_conn_idle_time = std::chrono::minutes(30);
  core::Result<std::unique_ptr<DB>> db = DB::Create(std::move(*info), options);
  if (!db) {
    return std::move(db.error()).Wrap("failed to create connection pool");
  }
  // No time limit of our own: only the connect time-out of the connection
  // string bounds the first connect.
  if (core::Status ping = (*db)->Ping(std::stop_token()); !ping) {
    return std::move(ping.error()).Wrap("failed to ping database");
  }
  return db;
}

}  // namespace postgres
