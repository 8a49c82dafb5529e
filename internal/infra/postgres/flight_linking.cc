/*
 * Links telegrams to flights inside one transaction: it locks the groups involved, reads their
 * stored rows, replays all their messages through the flights engine and writes only what differs.
 * Run repeats Attempt until the locked groups cover every group named by the telegrams and rows
 * found. Attempt's first pipeline fills members_, member_keys_ and stored_; Replay then works on
 * these in memory and leaves the write parameters in write_, which Attempt sends together with the
 * COMMIT. Each failure inside Attempt rolls the transaction back before the error is returned.
 */
#include "internal/infra/postgres/flight_linking.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "internal/core/json_writer.h"
#include "internal/core/uuid.h"
#include "internal/flights/flight_json.h"
#include "internal/infra/postgres/db.h"
#include "internal/infra/postgres/flight_sql.h"
#include "internal/infra/postgres/flight_store.h"

namespace postgres::flightrows {
namespace {

const Statement kGroupReadStatement = {
    .name = "flight_group_read", .sql = kGroupReadSQL, .param_types = {}};
// Takes three texts in the order Replay puts them into write_: the flights, the message rows and
// the ids of flights that are gone.
const Statement kWriteStatement = {
    .name = "flight_write", .sql = kWriteSQL, .param_types = {}};

}  // namespace

core::Result<LinkOutcome> Linking::Run(
    std::set<Key> keys, std::map<std::string, Member> incoming,
    std::map<std::string, GroupKeys> incoming_keys,
    std::optional<std::pair<int64_t, int64_t>> window) {
  // A group joined by a modification found only under the locks starts
  // the transaction again with the larger set: locks are only ever taken
  // in one increasing order.
  given_.clear();
  // Recorded once, outside the loop, because members_ also takes in the rest of the group while
  // LinkOutcome::current must cover just the telegrams given.
  for (const auto& [uuid, m] : incoming) given_.insert(uuid);
  for (;;) {
    // Copied, not moved, since a further attempt needs the input again. The previous attempt has
    // mixed in rows from a transaction that was rolled back and may have dropped telegrams, so
    // nothing of it may carry over.
    members_ = incoming;
    member_keys_ = incoming_keys;
    stored_.clear();
    not_written_.clear();
    read_.clear();
    within_failed_ = false;
    bool grown = false;
    // Attempt widens `keys` in place when it sets `grown`. With keys {A} and a stored row that
    // joined B, the next pass locks {A, B}. The set only gains members, so a pass that finds
    // nothing new ends the loop.
    core::Result<LinkOutcome> out = Attempt(keys, window, grown);
    if (grown) continue;
    return out;
  }
}

core::Result<LinkOutcome> Linking::Attempt(
    std::set<Key>& keys, std::optional<std::pair<int64_t, int64_t>> window,
    bool& grown) {
  std::vector<PipelineStep> steps;
  // The locks come ahead of the caller's writes and the read, so both run while no other
  // transaction holds the lock of one of these groups. Advisory locks of this kind last until the
  // transaction ends.
  steps.push_back(PipelineStep::Sql("BEGIN"));
  const std::string lock = LockSQL(keys);
  if (!lock.empty()) steps.push_back(PipelineStep::Sql(lock));
  // Marks where the caller's steps begin; within_end is one past their last. With a lock and three
  // caller steps, BEGIN is step 0, the lock 1, the caller's steps 2 to 4 and the group read 5, so
  // within_at is 2 and within_end 5.
  const size_t within_at = steps.size();
  if (within_ != nullptr) {
    steps.insert(steps.end(), within_->steps.begin(), within_->steps.end());
  }
  const size_t within_end = steps.size();

  // Parallel lists: entry i of both describes one group, so they must be filled together and in
  // the same order.
  std::vector<std::string> arcids, adeps;
  for (const Key& k : keys) {
    arcids.push_back(k.arcid);
    adeps.push_back(k.adep);
  }
  const std::string a = JsonArrayOfStrings(arcids);
  const std::string d = JsonArrayOfStrings(adeps);
  // Declared out here, not inside the `if`, so that the texts are still alive when the pipeline
  // runs.
  std::string from, to;
  std::array<Param, 4> params = {TextParam(a), TextParam(d), Param{}, Param{}};
  if (window) {
    from = TimeText(window->first);
    to = TimeText(window->second);
    params[2] = TextParam(from);
    params[3] = TextParam(to);
  }
  // The group read has to stay the last step, because its result is fetched below with
  // res->back().
  if (!keys.empty()) {
    steps.push_back(PipelineStep::Prepared(kGroupReadStatement, params, 1));
  }

  size_t failed_step = 0;
  core::Result<std::vector<ResultHandle>> res =
      conn_.Pipeline(stop_, steps, &failed_step);
  if (!res) {
    // failed_step starts at 0, the BEGIN, which is never in the caller's range, so a failure that
    // leaves it untouched is not blamed on the caller. Without caller steps the range is empty.
    within_failed_ = failed_step >= within_at && failed_step < within_end;
    Rollback(conn_);
    return tl::unexpected(res.error());
  }
  if (within_ != nullptr) {
    // The caller sees the results of its own steps only and answers with the uuids it did not
    // write. An error from it counts as a failure of its writes, like a failed step.
    core::Result<std::set<std::string>> skipped =
        within_->take(std::span<const ResultHandle>(res->data() + within_at,
                                                    within_end - within_at));
    if (!skipped) {
      within_failed_ = true;
      Rollback(conn_);
      return tl::unexpected(skipped.error());
    }
    not_written_ = std::move(*skipped);
  }
  // Must run before DropNotWritten, which spares the telegrams that this read found.
  if (!keys.empty()) Read(res->back().get());
  DropNotWritten();

  // Starts as a copy of `keys` and only gains entries, so comparing the sizes is enough to tell
  // whether a group is not locked yet.
  std::set<Key> found = keys;
  for (const auto& [uuid, k] : member_keys_) {
    if (k.own) found.insert(*k.own);
    if (k.joined) found.insert(*k.joined);
  }
  if (found.size() != keys.size()) {
    keys = std::move(found);
    grown = true;
    // Ending the transaction releases the locks, so the next attempt can take the larger set from
    // the start. The error returned is a placeholder that Run drops because `grown` is set.
    Rollback(conn_);
    return tl::unexpected(core::Error(core::Code::kUnknown, "restart"));
  }

  core::Result<LinkOutcome> out = Replay();
  if (!out) {
    Rollback(conn_);
    return out;
  }
  std::vector<PipelineStep> finish;
  std::array<Param, 3> write_params = {
      TextParam(write_[0]), TextParam(write_[1]), TextParam(write_[2])};
  // write_ counts only while write_needed_ is set. With nothing to write the COMMIT is still sent,
  // as it keeps the caller's own writes and releases the locks.
  if (write_needed_) {
    finish.push_back(PipelineStep::Prepared(kWriteStatement, write_params));
  }
  finish.push_back(PipelineStep::Sql("COMMIT"));
  if (core::Result<std::vector<ResultHandle>> done =
          conn_.Pipeline(stop_, finish);
      !done) {
    Rollback(conn_);
    return tl::unexpected(done.error());
  }
  // Reached only after the COMMIT succeeded, so no change is reported that the database does not
  // hold.
  return out;
}

std::string Linking::LockSQL(const std::set<Key>& keys) {
  std::vector<int64_t> ids;
  ids.reserve(keys.size());
  for (const Key& k : keys) {
    ids.push_back(FlightGroupLockKey(k.arcid, k.adep));
  }
  // Sorted by lock number, since the set is ordered by Key and not by number; two transactions
  // with overlapping groups then cannot wait for each other in a circle. Groups that share a
  // number are locked once: 7, 3, 7 becomes '{3,7}'.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return "";
  std::string sql = "SELECT pg_advisory_xact_lock(k) FROM unnest('{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) sql += ',';
    sql += std::to_string(ids[i]);
  }
  sql += "}'::int8[]) AS k";
  return sql;
}

// Cells are taken by position, so the column order of kGroupReadSQL and the indexes here must
// change together.
void Linking::Read(const PGresult* r) {
  for (int i = 0, n = PQntuples(r); i < n; ++i) {
    // uuid, content, received, flight_id, category, role, reason,
    // filed_at, candidates, aircraft_id, departure, new_aircraft_id,
    // new_departure, the flight's version and digest
    MessageRow row;
    row.uuid = Cell(r, i, 0);
    row.received = ToInt(Cell(r, i, 2));
    row.flight_id = Cell(r, i, 3);
    row.category = Cell(r, i, 4);
    row.role = Cell(r, i, 5);
    row.reason = Cell(r, i, 6);
    if (!IsNull(r, i, 7)) row.filed_at = ToInt(Cell(r, i, 7));
    const std::string_view cands = Cell(r, i, 8);
    // Splits the comma-separated ids: "a,b" gives "a" with pos moving to 2, then "b" with pos
    // moving to 4, past the end. An empty cell gives no candidates.
    for (std::size_t pos = 0; pos < cands.size();) {
      std::size_t end = cands.find(',', pos);
      if (end == std::string_view::npos) end = cands.size();
      row.candidates.emplace_back(cands.substr(pos, end - pos));
      pos = end + 1;
    }
    if (!IsNull(r, i, 9)) {
      row.keys.own =
          Key{std::string(Cell(r, i, 9)), std::string(Cell(r, i, 10))};
    }
    if (!IsNull(r, i, 11)) {
      row.keys.joined =
          Key{std::string(Cell(r, i, 11)), std::string(Cell(r, i, 12))};
    }
    // A flight named by a message but gone from the table counts as
    // none.
    if (!row.flight_id.empty() && !IsNull(r, i, 13)) {
      stored_[row.flight_id] = {ToInt(Cell(r, i, 13)),
                                std::string(Cell(r, i, 14))};
    }
    // A telegram given by the caller that already has a row takes the stored text and receipt time
    // here. The signature is taken once the row is complete, as Replay compares it with the new
    // row to decide on a rewrite.
    Member& m = members_[row.uuid];
    m.content = Cell(r, i, 1);
    m.received = row.received;
    m.stored_signature = row.Signature();
    m.stored_flight = row.flight_id;
    member_keys_[row.uuid] = row.keys;
    read_.insert(row.uuid);
  }
}

void Linking::DropNotWritten() {
  // A telegram whose row was there before under this uuid may hold another
  // text than the one given: it is linked as stored, or not at all.
  for (const std::string& uuid : not_written_) {
    if (read_.count(uuid)) continue;
    members_.erase(uuid);
    // The keys go too, otherwise a telegram that is not linked could still enlarge the set of
    // groups to lock.
    member_keys_.erase(uuid);
  }
}

// Turns members_ into engine input, gives the resulting flights their ids, then compares flights
// by digest and message rows by signature with what was read. Only differences go into write_, so
// replaying an unchanged group writes nothing.
core::Result<LinkOutcome> Linking::Replay() {
  const std::map<std::string, StoredFlight>* stored = &stored_;

  std::vector<flights::InputMessage> inputs;
  inputs.reserve(members_.size());
  for (const auto& [uuid, m] : members_) {
    // The uuid travels as the input's file name and comes back as HistoryEntry::file, which is how
    // results are matched to members_ again.
    inputs.push_back({m.content, FromMicros(m.received), uuid});
  }
  flights::Result result = flights::Replay(inputs);

  const std::vector<std::string> ids = AssignIds(result, *stored);

  LinkOutcome out;
  write_needed_ = false;
  out.flights = static_cast<int64_t>(result.flights.size());
  std::unordered_map<std::string, MessageRow> rows;
  std::unordered_map<std::string, std::string> by_reference;
  for (std::size_t i = 0; i < result.flights.size(); ++i) {
    // The engine names candidates by its own references; this map turns them into flight ids.
    // References to flights outside this result are left out of the row.
    by_reference[flights::FlightReference(result.flights[i])] = ids[i];
  }
  auto row_of = [&](const flights::HistoryEntry& e, const std::string& flight) {
    MessageRow row;
    row.uuid = e.file;
    row.flight_id = flight;
    row.category = e.category;
    row.role = flights::RoleName(e.role);
    row.reason = flights::ReasonCode(e.reason);
    if (Storable(e.filed_at)) row.filed_at = Micros(*e.filed_at);
    for (const std::string& ref : e.candidates) {
      auto it = by_reference.find(ref);
      if (it != by_reference.end()) row.candidates.push_back(it->second);
    }
    // Sorted and without repeats, so the order in which the engine lists candidates cannot make a
    // row look changed.
    std::sort(row.candidates.begin(), row.candidates.end());
    row.candidates.erase(
        std::unique(row.candidates.begin(), row.candidates.end()),
        row.candidates.end());
    const auto k = member_keys_.find(e.file);
    if (k != member_keys_.end()) row.keys = k->second;
    row.received = members_[e.file].received;
    rows[e.file] = std::move(row);
  };

  std::string flights_json = "[";
  std::set<std::string> kept;
  // Every flight's version and record after the replay.
  std::map<std::string, std::pair<int64_t, std::string>> now;
  for (std::size_t i = 0; i < result.flights.size(); ++i) {
    const flights::Flight& f = result.flights[i];
    for (const flights::HistoryEntry& e : f.history) row_of(e, ids[i]);
    kept.insert(ids[i]);

    flights::Result one;
    one.flights.push_back(f);
    std::string record = flights::ResultJson(one, /*with_history=*/false);
    record.pop_back();  // the line feed
    WithoutNul(record);
    const std::string refiled =
        f.refiled_from ? ids[*f.refiled_from] : std::string();
    // The digest covers the history, which the stored record leaves out, so a new message raises
    // the version even when the record stays the same. The id of the earlier flight is appended
    // because refiled_from is only an index into this result.
    std::string digest_text = flights::ResultJson(one, true);
    digest_text += refiled;
    // Two runs of the hash from different start values, each padded to 16 hex digits, make a
    // digest of 32 characters.
    const std::string digest =
        fmt::format("{:016x}{:016x}", Fnv1a(digest_text),
                    Fnv1a(digest_text, kFnvOffset ^ 0x9e3779b97f4a7c15ull));
    const auto was = stored->find(ids[i]);
    if (was != stored->end() && was->second.digest == digest) {
      // Unchanged flights are not written but still enter `now`, because `current` reports them as
      // well. A stored version 4 with another digest becomes 5 below, and a flight not stored yet
      // starts at 1.
      now[ids[i]] = {was->second.version, std::move(record)};
      continue;
    }
    const int64_t version = was == stored->end() ? 1 : was->second.version + 1;

    std::string item;
    core::JsonWriter w(item);
    w.BeginObject();
    w.Member("flight_id", ids[i]);
    w.Key("version");
    w.Int(version);
    w.MemberIfNotEmpty("refiled_from", refiled);
    if (Storable(f.eobt)) w.Member("eobt", f.eobt.Rfc3339());
    w.MemberIfNotEmpty("dof", DofText(f.dof));
    if (Storable(f.actual_departure)) {
      w.Member("ad", f.actual_departure->Rfc3339());
    }
    if (Storable(f.actual_arrival)) {
      w.Member("aa", f.actual_arrival->Rfc3339());
    }
    w.Member("digest", digest);
    w.Member("record", record);
    w.EndObject();
    if (flights_json.size() > 1) flights_json += ',';
    flights_json += item;
    out.changes.push_back(
        {ids[i], version, ChangeJson(ids[i], version, record)});
    // The record is moved last, after the item and the change have read it.
    now[ids[i]] = {version, std::move(record)};
  }
  flights_json += ']';
  for (const flights::HistoryEntry& e : result.unlinked) row_of(e, "");

  // A copy of a telegram already in the set (the same text under another
  // uuid) is one message to the engine: it shares the kept copy's flight.
  std::unordered_map<std::string_view, const MessageRow*> by_text;
  // The keys view texts in members_ and the values point into `rows`, so neither may lose entries
  // while by_text is in use.
  for (const auto& [uuid, row] : rows) {
    by_text.emplace(members_[uuid].content, &row);
  }
  std::vector<MessageRow> copies;
  for (const auto& [uuid, m] : members_) {
    if (rows.count(uuid)) continue;
    const auto it = by_text.find(m.content);
    if (it == by_text.end()) continue;
    // If u1 and u2 hold the same text and the engine put u1 on flight F, u2 also gets F, as a
    // duplicate, but keeps its own group keys and receipt time. A copy of an unlinked message
    // keeps that message's role and reason.
    MessageRow row = *it->second;
    row.uuid = uuid;
    if (!row.flight_id.empty()) {
      row.role = flights::RoleName(flights::Role::kDuplicate);
      row.reason.clear();
    }
    row.keys = member_keys_[uuid];
    row.received = m.received;
    copies.push_back(std::move(row));
  }
  for (MessageRow& c : copies) rows[c.uuid] = std::move(c);

  // A set, so a flight shared by several telegrams is reported once and `current` comes out
  // ordered by flight_id.
  std::set<std::string> theirs;  // the flights of the telegrams given
  for (const std::string& uuid : given_) {
    const auto it = rows.find(uuid);
    if (it != rows.end() && !it->second.flight_id.empty()) {
      theirs.insert(it->second.flight_id);
    }
  }
  for (const std::string& id : theirs) {
    const auto it = now.find(id);
    if (it == now.end()) continue;
    out.current.push_back(
        {id, it->second.first,
         ChangeJson(id, it->second.first, it->second.second)});
  }

  std::vector<const MessageRow*> changed_rows;
  for (const auto& [uuid, m] : members_) {
    const auto it = rows.find(uuid);
    if (it == rows.end()) continue;
    out.roles[uuid] = it->second.role;
    if (it->second.Signature() != m.stored_signature) {
      changed_rows.push_back(&it->second);
    }
  }

  // Flights that were read but whose id no replayed flight kept. They count in changed_flights but
  // have no entry in out.changes: two changes and one gone flight give 3.
  std::vector<std::string> gone;
  for (const auto& [id, f] : *stored) {
    if (!kept.count(id)) gone.push_back(id);
  }

  if (!out.changes.empty() || !changed_rows.empty() || !gone.empty()) {
    // Message rows in uuid order (members_ is ordered).
    write_ = {std::move(flights_json), MessagesJson(changed_rows),
              PlainArray(gone)};
    write_needed_ = true;
  }
  out.changed_flights = static_cast<int64_t>(out.changes.size() + gone.size());
  out.changed_messages = static_cast<int64_t>(changed_rows.size());
  const auto by_id = [](const adapter::FlightChange& a,
                        const adapter::FlightChange& b) {
    return a.flight_id < b.flight_id;
  };
  std::sort(out.changes.begin(), out.changes.end(), by_id);

  return out;
}

// Keeps ids stable across replays: a flight claims the ids its messages were stored under,
// weighted by how many messages had each. If flight 0 has three messages from X and one from Y,
// and flight 1 has two from X, then flight 0 keeps X, flight 1 gets a new id and Y is left as
// gone.
std::vector<std::string> Linking::AssignIds(
    const flights::Result& result,
    const std::map<std::string, StoredFlight>& stored) {
  struct Claim {
    int count;
    std::size_t flight;
    std::string id;
  };
  std::vector<Claim> claims;
  for (std::size_t i = 0; i < result.flights.size(); ++i) {
    std::map<std::string, int> counts;
    for (const flights::HistoryEntry& e : result.flights[i].history) {
      const std::string& was = members_[e.file].stored_flight;
      if (!was.empty() && stored.count(was)) ++counts[was];
    }
    for (const auto& [id, n] : counts) claims.push_back({n, i, id});
  }
  // Highest count first, as a and b are swapped for that field, then lowest flight index, then id.
  // No two claims are equal, so the same input gives the same assignment.
  std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
    return std::tie(b.count, a.flight, a.id) <
           std::tie(a.count, b.flight, b.id);
  });
  std::vector<std::string> ids(result.flights.size());
  std::set<std::string> taken;
  for (const Claim& c : claims) {
    if (!ids[c.flight].empty() || taken.count(c.id)) continue;
    ids[c.flight] = c.id;
    taken.insert(c.id);
  }
  for (std::size_t i = 0; i < result.flights.size(); ++i) {
    if (!ids[i].empty()) continue;
    // The first applied message names the new flight, or the first message when none was applied.
    // The history must not be empty.
    std::string creator;
    for (const flights::HistoryEntry& e : result.flights[i].history) {
      if (e.role == flights::Role::kApplied) {
        creator = e.file;
        break;
      }
    }
    if (creator.empty()) creator = result.flights[i].history.front().file;
    std::string id = NewFlightId(creator);
    // An id of a stored flight is refused even when nobody claimed it: none of this flight's
    // messages belonged to that one, yet it would carry on that flight's version.
    if (taken.count(id) || stored.count(id)) id = core::NewUuidV4();
    ids[i] = id;
    taken.insert(id);
  }
  return ids;
}

core::Error LinkError(core::Error err) {
  return Classified(std::move(err)).Wrap("failed to link flights");
}

}  // namespace postgres::flightrows
