/*
 * Drives one PostgreSQL connection through libpq's non-blocking calls, with poll as the place to
 * wait. After Open, a call creates an Op that ties the caller's stop token to the connection's
 * eventfd, sends its command, pushes it out with Flush and reads the answer with Drain, which
 * takes results from NextResult. A stop during a wait sends a cancel request and the wait goes on,
 * so the outcome still arrives as a server result. The results must be read to their end before
 * the next command can go out. Failed libpq calls pass through ConnError, which marks the
 * connection broken, and failed results through ResultError.
 */
#include "internal/infra/postgres/conn.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/core/idle_work.h"
#include "internal/infra/postgres/conn_op.h"
#include "internal/infra/postgres/db.h"

namespace postgres {

void PGconnDeleter::operator()(PGconn* c) const { PQfinish(c); }
void PGcancelDeleter::operator()(PGcancel* c) const { PQfreeCancel(c); }
void PGresultDeleter::operator()(PGresult* r) const { PQclear(r); }

namespace {

// Copy data goes to libpq in pieces of this size, so that a caller's stop
// is noticed between them.
constexpr size_t kCopyChunk = 256 * 1024;

// libpq's messages end with a line feed and may hold several lines (a hint
// after a tab); one line reads better in a wrapped error.
std::string OneLine(std::string_view text) {
  std::string out;
  // A break is only remembered here and written before the next ordinary character, so a run of
  // them becomes one blank and those at the start or end vanish: "a", line feed, tab, "b", line
  // feed gives "a b".
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Picks the code by exact state first, then by prefix: "08006" and "57P01" (lost connection,
// server shutdown) give kUnavailable, while "42P01" matches nothing and gives kDatabase.
core::Code CodeOfSqlState(std::string_view state) {
  if (state == "23505") return core::Code::kAlreadyExists;
  if (state == "57014") return core::Code::kCancelled;
  if (state.starts_with("08") || state.starts_with("57P")) {
    return core::Code::kUnavailable;
  }
  return core::Code::kDatabase;
}

}  // namespace

// The cancel handle is made from pg_, so pg_ must stay declared before cancel_. The redactor is
// kept by reference: the ConnInfo given to Open must outlive the connection.
Conn::Conn(std::unique_ptr<PGconn, PGconnDeleter> pg, core::UniqueFd stop_fd,
           const Redactor& redactor)
    : pg_(std::move(pg)),
      cancel_(PQgetCancel(pg_.get())),
      stop_fd_(std::move(stop_fd)),
      redactor_(redactor) {}

Conn::~Conn() {
  // The connection goes before the descriptor that can interrupt it.
  pg_.reset();
}

core::Result<std::unique_ptr<Conn>> Conn::Open(const ConnInfo& info,
                                               std::stop_token stop) {
  if (stop.stop_requested()) {
    return core::Error(core::Code::kCancelled, "connect cancelled");
  }
  // Non-blocking matters: after a stop, Op::Wait empties the descriptor and the Op's destructor
  // reads it once more, which would hang on a blocking one.
  core::UniqueFd fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd) {
    return core::Errorf(core::Code::kUnavailable, "eventfd failed: {}",
                        std::strerror(errno));
  }
  // The connection string is expanded in place of the first keyword; the
  // later client_encoding overrides whatever it sets.
  const char* const keywords[] = {"dbname", "client_encoding", nullptr};
  const char* const values[] = {info.conninfo.c_str(), "UTF8", nullptr};
  std::unique_ptr<PGconn, PGconnDeleter> pg(
      PQconnectStartParams(keywords, values, /*expand_dbname=*/1));
  // Null means that libpq could not allocate the handle; other early failures come back as a
  // handle in state CONNECTION_BAD that holds the message.
  if (!pg) return core::Error(core::Code::kUnavailable, "out of memory");
  auto fail = [&](core::Code code) {
    return core::Error(code,
                       info.redactor.Redact(OneLine(PQerrorMessage(pg.get()))));
  };
  if (PQstatus(pg.get()) == CONNECTION_BAD)
    return fail(core::Code::kUnavailable);

  // libpq leaves the time-out to the caller when the connect is polled by hand. One deadline
  // covers the whole connect, not each wait; without a time-out, poll waits with -1.
  std::optional<Clock::time_point> deadline;
  if (info.connect_timeout.count() > 0) {
    deadline = Clock::now() + info.connect_timeout;
  }
  // If the stop came after the check above, the callback runs right here, and the eventfd stays
  // readable for the first poll, so the request is not lost.
  std::stop_callback wake(stop, connop::Wake{fd.get()});
  // libpq asks for the first wait to be for writing, before PQconnectPoll is called at all.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return fail(core::Code::kUnavailable);
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    // The socket is asked for anew in each round, because libpq may open another one when it moves
    // on to the next address.
    pollfd fds[2] = {{PQsocket(pg.get()), events, 0}, {fd.get(), POLLIN, 0}};
    const int n = poll(fds, 2, deadline ? connop::MillisUntil(*deadline) : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Errorf(core::Code::kUnavailable, "poll failed: {}",
                          std::strerror(errno));
    }
    if (fds[1].revents != 0) {
      return core::Error(core::Code::kCancelled, "connect cancelled");
    }
    if (n == 0) {
      return core::Error(core::Code::kTimeout,
                         "timeout expired while connecting");
    }
    state = PQconnectPoll(pg.get());
  }
  // From here on a send may leave data in libpq's buffer instead of blocking; Flush pushes out the
  // rest.
  if (PQsetnonblocking(pg.get(), 1) != 0) return fail(core::Code::kUnavailable);

  return std::unique_ptr<Conn>(
      new Conn(std::move(pg), std::move(fd), info.redactor));
}

// An open or failed transaction counts as broken too: after Exec of "BEGIN" this is true until the
// transaction ends. Ask only when the connection is meant to be idle.
bool Conn::Broken() const {
  return broken_ || PQstatus(pg_.get()) != CONNECTION_OK ||
         PQtransactionStatus(pg_.get()) != PQTRANS_IDLE;
}

core::Error Conn::ConnError(std::string_view step) {
  broken_ = true;
  std::string message = OneLine(PQerrorMessage(pg_.get()));
  if (message.empty()) message = std::string(step) + " failed";
  return core::Error(core::Code::kUnavailable, redactor_.Redact(message));
}

// Builds a one-line error such as "ERROR: message (SQLSTATE 42P01)". An ordinary SQL error leaves
// broken_ alone. Errors that libpq raises itself carry no SQLSTATE; they take the first return,
// where broken_, updated just before, chooses the code.
core::Error Conn::ResultError(const PGresult* res) {
  if (PQstatus(pg_.get()) == CONNECTION_BAD) broken_ = true;
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  if (state == nullptr || primary == nullptr) {
    std::string message = OneLine(PQresultErrorMessage(res));
    if (message.empty()) message = OneLine(PQerrorMessage(pg_.get()));
    return core::Error(
        broken_ ? core::Code::kUnavailable : core::Code::kDatabase,
        redactor_.Redact(message));
  }
  core::Error err(
      CodeOfSqlState(state),
      redactor_.Redact(fmt::format("{}: {} (SQLSTATE {})",
                                   severity != nullptr ? severity : "ERROR",
                                   primary, state)));
  const core::Failure failure = FailureOfSqlState(state);
  err.Mark(failure, failure == core::Failure::kTransient ? kPostgresDependency
                                                         : std::string_view());
  return err;
}

// Returns once the whole output buffer has gone to the socket. Input taken in on the way stays
// inside libpq for NextResult.
core::Status Conn::Flush(Op& op) {
  while (true) {
    const int r = PQflush(pg_.get());
    if (r == 0) return core::Ok();
    if (r < 0) return ConnError("send");
    if (core::Status s = op.Wait(POLLIN | POLLOUT); !s) return s;
    // Reading while the output is blocked keeps the server from stalling on
    // a full socket of its own.
    if (PQconsumeInput(pg_.get()) == 0) return ConnError("receive");
  }
}

// PQgetResult would block while libpq is busy, out of reach of a stop, so the waiting is done in
// Op::Wait first. Results already buffered are returned without a poll.
core::Result<Conn::ResultPtr> Conn::NextResult(Op& op) {
  while (PQisBusy(pg_.get()) != 0) {
    if (core::Status s = op.Wait(POLLIN); !s) return s.error();
    if (PQconsumeInput(pg_.get()) == 0) return ConnError("receive");
  }
  return ResultPtr(PQgetResult(pg_.get()));
}

// Keeps reading after a failed result, since libpq refuses a new command until the null is
// reached. "BEGIN; INSERT ...; COMMIT" yields three results, and last_ok ends with that of COMMIT.
// It may be set even when an error is returned, so look at it only on success. A cancelled
// statement shows up here as a failed result with state 57014, hence kCancelled; one that finished
// before the cancel arrived counts as a success.
core::Status Conn::Drain(Op& op, ResultPtr* last_ok) {
  std::optional<core::Error> first_error;
  while (true) {
    core::Result<ResultPtr> res = NextResult(op);
    if (!res) return res.error();
    if (!*res) break;
    switch (PQresultStatus(res->get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (last_ok != nullptr) *last_ok = std::move(*res);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // A COPY this call did not ask for: the protocol state is unknown.
        broken_ = true;
        return core::Error(core::Code::kDatabase, "unexpected COPY response");
      default:
        if (!first_error) first_error = ResultError(res->get());
        break;
    }
  }
  if (first_error) return *first_error;
  return core::Ok();
}

core::Status Conn::Ping(std::stop_token stop) {
  if (stop.stop_requested()) {
    return core::Error(core::Code::kCancelled, "ping cancelled");
  }
  Op op(*this, stop);
  if (PQsendQuery(pg_.get(), "") == 0) return ConnError("ping");
  if (core::Status s = Flush(op); !s) return s;
  return Drain(op);
}

// The first use of a name on this connection costs an extra round trip, drained before the execute
// is sent. Only the name is looked up, so one name must stand for one SQL text. A failed prepare
// is not recorded and is tried again next time.
core::Status Conn::SendPrepared(Op& op, const Statement& stmt,
                                std::span<const Param> params,
                                int result_format) {
  const std::string name(stmt.name);
  if (!prepared_.contains(name)) {
    const std::string sql(stmt.sql);
    if (PQsendPrepare(pg_.get(), name.c_str(), sql.c_str(),
                      static_cast<int>(stmt.param_types.size()),
                      stmt.param_types.data()) == 0) {
      return ConnError("prepare");
    }
    if (core::Status s = Flush(op); !s) return s;
    if (core::Status s = Drain(op); !s) return s;
    prepared_.insert(name);
  }

  const int n = static_cast<int>(params.size());
  std::vector<const char*> values(n);
  std::vector<int> lengths(n);
  std::vector<int> formats(n);
  for (int i = 0; i < n; ++i) {
    values[i] = params[i].data;
    lengths[i] = params[i].length;
    // libpq ignores the length of a text value, which is why such a value must end with a NUL
    // byte.
    formats[i] = params[i].text ? 0 : 1;
  }
  if (PQsendQueryPrepared(pg_.get(), name.c_str(), n, values.data(),
                          lengths.data(), formats.data(), result_format) == 0) {
    return ConnError("execute");
  }
  return Flush(op);
}

core::Status Conn::ExecPrepared(std::stop_token stop, const Statement& stmt,
                                std::span<const Param> params,
                                int64_t* affected) {
  if (stop.stop_requested()) {
    return core::Error(core::Code::kCancelled, "statement cancelled");
  }
  Op op(*this, stop);
  if (core::Status s = SendPrepared(op, stmt, params, 0); !s) return s;
  if (affected == nullptr) return Drain(op);
  ResultPtr done(nullptr);
  if (core::Status s = Drain(op, &done); !s) return s;
  *affected = 0;
  // The count comes as text: "3" after an insert of three rows, empty for a command that has none,
  // which leaves the zero in place.
  if (done) {
    std::string_view tuples = PQcmdTuples(done.get());
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), *affected);
  }
  return core::Ok();
}

core::Result<ResultHandle> Conn::QueryPrepared(std::stop_token stop,
                                               const Statement& stmt,
                                               std::span<const Param> params) {
  if (stop.stop_requested()) {
    return core::Error(core::Code::kCancelled, "statement cancelled");
  }
  Op op(*this, stop);
  if (core::Status s = SendPrepared(op, stmt, params, 1); !s) return s.error();
  ResultPtr last(nullptr);
  if (core::Status s = Drain(op, &last); !s) return s.error();
  if (!last) return core::Error(core::Code::kDatabase, "no result");
  // A PGresult owns its rows, so the caller may keep it while the connection runs other
  // statements.
  return ResultHandle(last.release());
}

core::Status Conn::Exec(std::stop_token stop, std::string_view sql) {
  if (stop.stop_requested()) {
    return core::Error(core::Code::kCancelled, "statement cancelled");
  }
  Op op(*this, stop);
  const std::string text(sql);
  if (PQsendQuery(pg_.get(), text.c_str()) == 0) return ConnError("execute");
  if (core::Status s = Flush(op); !s) return s;
  return Drain(op);
}

core::Result<int64_t> Conn::CopyFrom(std::stop_token stop,
                                     std::string_view copy_sql,
                                     std::string_view data) {
  if (stop.stop_requested()) {
    return core::Error(core::Code::kCancelled, "copy cancelled");
  }
  Op op(*this, stop);
  const std::string sql(copy_sql);
  if (PQsendQuery(pg_.get(), sql.c_str()) == 0) return ConnError("copy");
  if (core::Status s = Flush(op); !s) return s.error();

  core::Result<ResultPtr> start = NextResult(op);
  if (!start) return start.error();
  if (!*start) return core::Error(core::Code::kDatabase, "no answer to COPY");
  if (PQresultStatus(start->get()) != PGRES_COPY_IN) {
    // The error is built while its result is still alive; the rest of the answer is then drained
    // so that the connection can be used again.
    core::Error err = ResultError(start->get());
    start->reset();
    if (core::Status s = Drain(op); !s) return s.error();
    return err;
  }
  // No Drain at this point: until the copy is ended, libpq would keep answering PGRES_COPY_IN.
  start->reset();

  bool aborted = false;
  size_t off = 0;
  while (off < data.size()) {
    if (op.stop_requested()) {
      aborted = true;
      break;
    }
    // 600 KiB of data goes out as pieces of 256, 256 and 88 KiB.
    const size_t len = std::min(kCopyChunk, data.size() - off);
    const int r =
        PQputCopyData(pg_.get(), data.data() + off, static_cast<int>(len));
    if (r < 0) return ConnError("copy data");
    // Zero means that the piece was not queued because the buffers are full; the offset stays, and
    // the same piece is offered again after the flush.
    if (r == 0) {
      if (core::Status s = Flush(op); !s) return s.error();
      continue;
    }
    off += len;
  }
  // Ending the copy with an error message makes the server roll it back.
  while (true) {
    // The server reports a copy ended with a message as SQLSTATE 57014, so the Drain below returns
    // kCancelled for an aborted copy.
    const int r = PQputCopyEnd(
        pg_.get(), aborted ? "COPY cancelled by the caller" : nullptr);
    if (r < 0) return ConnError("copy end");
    if (r == 1) break;
    if (core::Status s = Flush(op); !s) return s.error();
  }
  if (core::Status s = Flush(op); !s) return s.error();

  ResultPtr done(nullptr);
  if (core::Status s = Drain(op, &done); !s) return s.error();
  int64_t rows = 0;
  if (done) {
    std::string_view tuples = PQcmdTuples(done.get());
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), rows);
  }
  return rows;
}

}  // namespace postgres
