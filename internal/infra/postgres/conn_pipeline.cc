/*
 * Sends a batch of statements in libpq's pipeline mode, closed by one sync point, and then reads
 * the answers in the order of sending. The first loop notes in `prepares` which steps have a
 * preparation in front, and the second relies on it to know how many results to take; the two must
 * stay in step. After a failed step the reading goes on up to the sync, so that pipeline mode can
 * be left and the connection stays usable before the error is returned.
 */
#include <libpq-fe.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/infra/postgres/conn.h"
#include "internal/infra/postgres/conn_op.h"

namespace postgres {

core::Result<std::vector<ResultHandle>> Conn::Pipeline(
    std::stop_token stop, std::span<const PipelineStep> steps,
    size_t* failed_step) {
  // This value stands for a failure outside the steps; `next` replaces it when a step's own result
  // fails.
  if (failed_step != nullptr) *failed_step = steps.size();
  if (stop.stop_requested()) {
    return core::Error(core::Code::kCancelled, "statement cancelled");
  }
  Op op(*this, stop);
  PGconn* pg = pg_.get();
  if (PQenterPipelineMode(pg) == 0) return ConnError("pipeline");
  // What goes out, step by step: whether a preparation leads it.
  std::vector<bool> prepares(steps.size(), false);
  std::unordered_set<std::string_view> preparing;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (size_t i = 0; i < steps.size(); ++i) {
    const PipelineStep& step = steps[i];
    int sent = 0;
    if (step.stmt == nullptr) {
      const std::string sql(step.sql);
      // Pipeline mode does not allow PQsendQuery, so plain SQL goes through the extended protocol,
      // which takes a single statement.
      sent = PQsendQueryParams(pg, sql.c_str(), 0, nullptr, nullptr, nullptr,
                               nullptr, step.result_format);
    } else {
      const std::string name(step.stmt->name);
      // A name is prepared once per batch: steps A, B, A on a fresh connection send prepare A, A,
      // prepare B, B, A, and `prepares` becomes true, true, false.
      if (!prepared_.contains(name) &&
          preparing.insert(step.stmt->name).second) {
        const std::string sql(step.stmt->sql);
        if (PQsendPrepare(pg, name.c_str(), sql.c_str(),
                          static_cast<int>(step.stmt->param_types.size()),
                          step.stmt->param_types.data()) == 0) {
          return ConnError("prepare");
        }
        prepares[i] = true;
      }
      const int n = static_cast<int>(step.params.size());
      values.resize(n);
      lengths.resize(n);
      formats.resize(n);
      for (int k = 0; k < n; ++k) {
        values[k] = step.params[k].data;
        lengths[k] = step.params[k].length;
        formats[k] = step.params[k].text ? 0 : 1;
      }
      sent = PQsendQueryPrepared(pg, name.c_str(), n, values.data(),
                                 lengths.data(), formats.data(),
                                 step.result_format);
    }
    if (sent == 0) return ConnError("execute");
  }
  if (PQpipelineSync(pg) == 0) return ConnError("pipeline sync");
  if (core::Status s = Flush(op); !s) return s.error();

  std::vector<ResultHandle> out(steps.size());
  std::optional<core::Error> first_error;
  // One result and the null that ends it, as the pipeline gives them; true
  // when it succeeded.
  size_t at = 0;
  auto next = [&](ResultHandle* keep) -> core::Result<bool> {
    core::Result<ResultPtr> res = NextResult(op);
    if (!res) return res.error();
    if (!*res) {
      broken_ = true;
      return core::Error(core::Code::kDatabase, "pipeline out of step");
    }
    bool ok = false;
    switch (PQresultStatus(res->get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        ok = true;
        if (keep != nullptr) *keep = ResultHandle(res->release());
        break;
      // The server skipped this one because of an earlier failure, which first_error already
      // holds.
      case PGRES_PIPELINE_ABORTED:
        break;
      default:
        if (!first_error) {
          first_error = ResultError(res->get());
          if (failed_step != nullptr) *failed_step = at;
        }
        break;
    }
    // In pipeline mode a null follows the result of each command and has to be taken before the
    // next result.
    core::Result<ResultPtr> end = NextResult(op);
    if (!end) return end.error();
    return ok;
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    at = i;
    if (prepares[i]) {
      core::Result<bool> prepared = next(nullptr);
      if (!prepared) return prepared.error();
      // Recorded even if the step itself then fails, since a prepared statement outlives a
      // rollback. If the preparation fails, its step still has an aborted result to read.
      if (*prepared) prepared_.insert(std::string(steps[i].stmt->name));
    }
    if (core::Result<bool> ran = next(&out[i]); !ran) return ran.error();
  }
  // The sync result has no null after it, unlike those of the steps.
  core::Result<ResultPtr> sync = NextResult(op);
  if (!sync) return sync.error();
  if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC) {
    broken_ = true;
    return core::Error(core::Code::kDatabase, "pipeline out of step");
  }
  sync->reset();
  if (PQexitPipelineMode(pg) == 0) return ConnError("pipeline end");
  if (first_error) return *first_error;
  return out;
}

}  // namespace postgres
