/*
 * Turns one raw ATS telegram into a domain::ParsedMessage. ParseIcaoInto locates the message, in
 * ADEXP or ICAO form, reads the envelope from the text before it, copies the message with
 * normalized lines into Body and hands a view of that copy to a reader. For the ICAO form,
 * ReadMessageInto takes the type from field 3, cuts the text into runs (Fields) and calls the
 * reader for that type. The reader checks the fields by run index, then fills a record inside the
 * caller's variant. When a check fails, the error held by Checks travels back in the MessageResult
 * and ends up in Comments.
 */
#include "internal/parsers/icao_parser.h"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "internal/core/instant.h"
#include "internal/core/uuid.h"
#include "internal/parsers/adexp_reader.h"
#include "internal/parsers/icao_fields.h"
#include "internal/parsers/icao_heading.h"
#include "internal/parsers/icao_items.h"
#include "internal/parsers/whitespace.h"

namespace parsers {
namespace icao {
namespace {

// Field 18 read from the runs [from, to): its text ("0" reads as empty).
std::string_view OtherText(const Fields& f, std::size_t from, std::size_t to) {
  const std::string_view text = f.Join(from, to);
  return text == "0" ? std::string_view() : text;
}

// The first run at or after `from` for which `starts` holds, else the end.
template <typename Pred>
std::size_t FindRun(const Fields& f, std::size_t from, Pred starts) {
  for (std::size_t i = from; i < f.size(); ++i) {
    if (starts(f.At(i))) return i;
  }
  // The end serves as an empty range for callers: joining from here to f.size() takes in no run.
  return f.size();
}

// The record of type Record in `body`, every field at its zero value: the
// one held is cleared in place, so its strings keep their buffers.
template <typename Record>
Record& Reuse(domain::BodyRecord& body) {
  // get_if gives null when the variant holds another record type; the emplace below then destroys
  // that record and builds a new one. The returned reference is good only until `body` takes
  // another alternative.
  if (Record* r = std::get_if<Record>(&body)) {
    // Moving an empty string in keeps the target's buffer.
    *r = Record();
    return *r;
  }
  return body.emplace<Record>();
}

// Moves the error out of `c`, so `c` is spent and the caller has to return at once. The category
// is kept, so a message that fails its checks still reports its type.
MessageResult Fail(std::string_view category, Checks& c) {
  MessageResult r;
  r.category.assign(category);
  r.error = std::move(c.error());
  return r;
}

// Each reader below puts the record it read into `body` (built there, not
// moved in) and leaves `body` as it was when the message is not read.
MessageResult ReadFpl(const Field3& f3, const Fields& f,
                      domain::BodyRecord& body) {
  Checks c;
  Field7 f7;
  AerodromeTime f13, f16;
  Field15 f15;
  // Runs 1 to 7 hold fields 7, 8, 9, 10, 13, 15 and 16 in that order. The chain stops at the first
  // field that fails, so the later ones are not read.
  if (!Read7(f.At(1), c, f7) || !Read8(f.At(2), c) || !Read9(f.At(3), c) ||
      !Read10(f.At(4), c) || !Read13(f.At(5), c, f13) ||
      !Read15(f.At(6), c, f15) || !Read16(f.At(7), true, c, f16)) {
    return Fail(f3.type, c);
  }
  // Field 18 may span several runs: it takes those from 8 up to the first that starts field 19.
  // Without a field 19, f19 is f.size() and all the remaining runs belong to field 18.
  const std::size_t f19 = FindRun(f, 8, IsSupplementaryStart);
  // Reuse clears the old record, so it has to come after the last check that can fail; any earlier
  // and a rejected message would wipe `body`.
  domain::FPL& r = Reuse<domain::FPL>(body);
  r.Category.assign(f3.type);
  r.FlightNumber.assign(f7.id);
  r.ReferenceData.assign(f3.reference);
  r.AircraftID.assign(f.At(3));
  r.SSRModeAndCode.assign(f.At(4));
  r.FlightRulesAndType.assign(f.At(2));
  r.CruisingSpeedAndLevel.assign(f15.speed_and_level);
  r.DepartureAirport.assign(f13.aerodrome);
  r.DepartureTime.assign(f13.time);
  r.Route.assign(f15.route);
  // Aerodrome and time are joined without a blank: "KLAX" and "0455" give "KLAX0455".
  r.DestinationAndTotalTime.assign(f16.aerodrome);
  r.DestinationAndTotalTime.append(f16.time);
  r.AlternateAirport.assign(f16.rest);
  const std::string_view other = OtherText(f, 8, f19);
  r.OtherInfo.assign(other);
  r.SupplementaryInfo.assign(f.Join(f19, f.size()));
  r.EstimatedArrivalTime.assign(f16.time);
  // The whole of field 18 stays in OtherInfo, and single items are copied out as well. "PBN/A1B1
  // DOF/261220 REG/GABCD" gives PBN "A1B1", DateOfFlight "261220" and Register "GABCD". A date
  // that is not six digits leaves DateOfFlight empty but still shows in OtherInfo.
  const OtherItems items(other);
  r.PBN.assign(items.Get(OtherItems::kPbn));
  r.NavigationEquipment.assign(items.Get(OtherItems::kNav));
  r.EstimatedElapsedTime.assign(items.Get(OtherItems::kEet));
  r.SELCALCode.assign(items.Get(OtherItems::kSel));
  r.Register.assign(items.Get(OtherItems::kReg));
  r.PerformanceCategory.assign(items.Get(OtherItems::kPer));
  r.RerouteInformation.assign(items.Get(OtherItems::kRif));
  r.Remarks.assign(items.Get(OtherItems::kRmk));
  r.DateOfFlight.assign(items.DateOfFlight());
  r.MessageNumber.assign(f3.number);
  // The second member, the data, stays empty because the record is already in `body`; ReadMessage
  // fills it for callers that want it in the result.
  return {std::string(f3.type), {}, {}};
}

// The fields DEP, DLA, CNL and CHG share: 7, 13 and 16.
struct Common {
  Field7 f7;
  AerodromeTime f13;
  AerodromeTime f16;
};

// Runs 1, 2 and 3 hold the three fields, so whatever follows them starts at run 4. On false, `out`
// may be partly filled and must not be used.
bool ReadCommon(const Fields& f, Checks& c, Common& out) {
  return Read7(f.At(1), c, out.f7) && Read13(f.At(2), c, out.f13) &&
         Read16(f.At(3), false, c, out.f16);
}

// Works for any record that has these four members under the same names.
template <typename Record>
void FillExtras(const Field3& f3, std::string_view other, Record& r) {
  r.OtherInfo.assign(other);
  // The temporary OtherItems is gone after this statement, but the date it returns is a view into
  // `other`, not into the temporary.
  r.DateOfFlight.assign(OtherItems(other).DateOfFlight());
  r.MessageNumber.assign(f3.number);
  r.ReferenceData.assign(f3.reference);
}

MessageResult ReadDepDlaCnl(const Field3& f3, const Fields& f,
                            domain::BodyRecord& body) {
  Checks c;
  Common m;
  if (!ReadCommon(f, c, m)) return Fail(f3.type, c);
  const std::string_view other = OtherText(f, 4, f.size());
  // The three types differ in what they keep: only DEP stores the rest of field 16, DLA stores the
  // time of field 13 as the new departure time, and CNL stores neither time.
  MessageResult out{std::string(f3.type), {}, {}};
  if (f3.type == "DEP") {
    domain::DEP& r = Reuse<domain::DEP>(body);
    r.Category.assign(f3.type);
    r.AircraftID.assign(m.f7.id);
    r.SSRModeAndCode.assign(m.f7.ssr);
    r.DepartureAirport.assign(m.f13.aerodrome);
    r.DepartureTime.assign(m.f13.time);
    r.Destination.assign(m.f16.aerodrome);
    r.EstimatedElapsedTime.assign(m.f16.time);
    r.AlternateAirport.assign(m.f16.rest);
    FillExtras(f3, other, r);
  } else if (f3.type == "DLA") {
    domain::DLA& r = Reuse<domain::DLA>(body);
    r.Category.assign(f3.type);
    r.AircraftID.assign(m.f7.id);
    r.SSRModeAndCode.assign(m.f7.ssr);
    r.DepartureAirport.assign(m.f13.aerodrome);
    r.NewDepartureTime.assign(m.f13.time);
    r.ArrivalAirport.assign(m.f16.aerodrome);
    r.ArrivalTime.assign(m.f16.time);
    FillExtras(f3, other, r);
  } else {
    // Reached for every type other than DEP and DLA. ReadMessageInto sends only CNL here besides
    // those two; a further type sent here would be stored as a CNL.
    domain::CNL& r = Reuse<domain::CNL>(body);
    r.Category.assign(f3.type);
    r.AircraftID.assign(m.f7.id);
    r.DepartureAirport.assign(m.f13.aerodrome);
    r.DestinationAirport.assign(m.f16.aerodrome);
    FillExtras(f3, other, r);
  }
  return out;
}

// A run that can only be field 17: an aerodrome directly followed by four
// digits.
bool LooksLike17(std::string_view s) {
  const auto [word, rest] = FirstWord(s);
  // The size is checked first, so both substr calls stay inside the word. "EGLL1210" passes, while
  // "EGLL" alone does not.
  return word.size() == 8 && IsAerodrome(word.substr(0, 4)) &&
         Digits(word.substr(4), 4);
}

MessageResult ReadArr(const Field3& f3, const Fields& f,
                      domain::BodyRecord& body) {
  Checks c;
  Field7 f7;
  AerodromeTime f13, f16;
  Field17 f17;
  // A diverted flight gives its planned destination (field 16) before the
  // aerodrome it landed at.
  const bool diverted = f.size() > 4 &&
                        IsAerodrome(FirstWord(f.At(3)).first.substr(0, 4)) &&
                        LooksLike17(f.At(4)) && !LooksLike17(f.At(3));
  // Second form: the planned destination has a time too, as in "EGLL0100" then "EGKK1210". Both
  // runs look like field 17, and the later one is the landing.
  const bool diverted_with_time =
      f.size() > 4 && LooksLike17(f.At(3)) && LooksLike17(f.At(4));
  // In an ordinary arrival field 17 is run 3. With "EGLL1210" then "DOF/261220", run 4 does not
  // look like field 17, so at17 is 3 and field 18 starts at run 4.
  const std::size_t at17 = diverted || diverted_with_time ? 4 : 3;
  if (!Read7(f.At(1), c, f7) || !Read13(f.At(2), c, f13) ||
      (at17 == 4 && !Read16(f.At(3), false, c, f16)) ||
      !Read17(f.At(at17), c, f17)) {
    return Fail(f3.type, c);
  }
  domain::ARR& r = Reuse<domain::ARR>(body);
  r.Category.assign(f3.type);
  r.AircraftID.assign(f7.id);
  r.SSRModeAndCode.assign(f7.ssr);
  r.DepartureAirport.assign(f13.aerodrome);
  r.DepartureTime.assign(f13.time);
  r.ArrivalAirport.assign(f17.aerodrome);
  r.ArrivalTime.assign(f17.time);
  FillExtras(f3, OtherText(f, at17 + 1, f.size()), r);
  // f16 is read only when at17 is 4; for a flight that was not diverted it is still as
  // constructed.
  r.PlannedDestination.assign(f16.aerodrome);
  r.ArrivalAerodromeName.assign(f17.name);
  return {std::string(f3.type), {}, {}};
}

MessageResult ReadChg(const Field3& f3, const Fields& f,
                      domain::BodyRecord& body) {
  Checks c;
  Common m;
  if (!ReadCommon(f, c, m)) return Fail(f3.type, c);
  // Runs from 4 up to the first amendment are field 18; from there to the end, all runs belong to
  // field 22.
  const std::size_t first22 = FindRun(f, 4, IsAmendmentStart);
  if (first22 >= f.size()) {
    const std::string_view run = f.At(4);
    // Without any amendment start, a run 4 that begins with a digit is reported as a malformed
    // amendment. A lone "0" is exempt, since it stands for an empty field 18, and counts as a
    // missing amendment.
    if (!run.empty() && IsDigit(run[0]) && run != "0") {
      c.Malformed(22, run, "amendment");
    } else {
      c.Missing(22, "amendment");
    }
    return Fail(f3.type, c);
  }
  // Unlike the other records, this one is built aside and moved in at the end: an empty amendment
  // can still reject the message in the loop below, and `body` must then be unchanged.
  domain::CHG r;
  r.Category.assign(f3.type);
  r.AircraftID.assign(m.f7.id);
  r.SSRModeAndCode.assign(m.f7.ssr);
  r.DepartureAirport.assign(m.f13.aerodrome);
  r.DepartureTime.assign(m.f13.time);
  r.DestinationAirport.assign(m.f16.aerodrome);
  const std::string_view other = OtherText(f, 4, first22);
  r.OtherInfo.assign(other);
  r.DateOfFlight.assign(OtherItems(other).DateOfFlight());
  for (std::size_t i = first22; i < f.size();) {
    // Searching from i + 1 keeps the loop moving forward. Runs that start no amendment are joined
    // to the one before them.
    const std::size_t next = FindRun(f, i + 1, IsAmendmentStart);
    const std::string_view a = f.Join(i, next);
    // Only the first slash splits: "9/B738/M" becomes "9" and "B738/M".
    const std::size_t slash = a.find('/');
    const std::string_view value = Trim(a.substr(slash + 1));
    if (value.empty()) {
      c.Malformed(22, a, "amendment");
      return Fail(f3.type, c);
    }
    r.Amendments.push_back(
        {std::string(a.substr(0, slash)), std::string(value)});
    i = next;
  }
  r.MessageNumber.assign(f3.number);
  r.ReferenceData.assign(f3.reference);
  body = std::move(r);
  return {std::string(f3.type), {}, {}};
}

}  // namespace

std::string NormalizeLines(std::string_view text) {
  std::string out;
  AppendNormalizedLines(text, out);
  return out;
}

// Appends the non-blank lines of `text`, trimmed and joined by single line feeds, with none at the
// end. What `out` already holds is kept: "A \n\n B" appended to "(" gives "(A\nB".
void AppendNormalizedLines(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  out.reserve(start + text.size());
  // The bound is inclusive so that the last line, which has no line feed, goes through the same
  // path; nl is then text.size() and the next `pos` ends the loop.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = Trim(text.substr(pos, nl - pos));
    if (!line.empty()) {
      // Measured against `start`, not zero, so that no line feed comes between earlier content and
      // the first line.
      if (out.size() > start) out += '\n';
      out.append(line);
    }
    pos = nl + 1;
  }
}

namespace {

// A sender that leaves out the hyphen before field 18 glues its first item
// to field 16 ("KLAX0455REG/GABCD"); that item then starts a run of its own.
void UngluedField18(Fields& f, std::size_t at16) {
  // Has to run before the reader, which expects field 18 in the run after at16. Only the first
  // word is examined, because a glued item has no blank before it.
  const std::string_view word = FirstWord(f.At(at16)).first;
  if (word.size() <= 4 || !IsAerodrome(word.substr(0, 4))) return;
  std::size_t cut = 4;
  // The time is optional. "KLAX0455REG/GABCD" is cut at 8, while "KLAXDOF261220" has no four
  // digits after the aerodrome and is cut at 4. A plain "KLAX0455" stays whole, since "0455"
  // starts no item.
  if (word.size() > 8 && Digits(word.substr(4, 4), 4)) cut = 8;
  if (!OtherItems::StartsWithItem(word.substr(cut))) return;
  f.Split(at16, f.OffsetOf(word) + cut);
}

}  // namespace

namespace {

// ReadMessage, the record read put into `body`.
MessageResult ReadMessageInto(std::string_view text, domain::BodyRecord& body) {
  // f3 holds views, so the text has to stay alive and unchanged until the reader has copied what
  // it needs.
  const std::optional<Field3> f3 = ReadField3(text);
  if (!f3) return {{}, {}, "no ATS message found"};
  Fields fields(text);
  const std::string_view type = f3->type;
  if (type == "FPL") {
    UngluedField18(fields, 7);
    return ReadFpl(*f3, fields, body);
  }
  if (type == "DEP" || type == "DLA" || type == "CNL") {
    UngluedField18(fields, 3);
    return ReadDepDlaCnl(*f3, fields, body);
  }
  if (type == "ARR") return ReadArr(*f3, fields, body);
  if (type == "CHG") {
    UngluedField18(fields, 3);
    return ReadChg(*f3, fields, body);
  }
  // A valid type without a reader here still returns its category, unlike text without field 3,
  // which returns only the error.
  std::string error = "no record for message type ";
  error.append(type);
  return {std::string(type), {}, std::move(error)};
}

}  // namespace

MessageResult ReadMessage(std::string_view text) {
  domain::BodyRecord body;
  MessageResult r = ReadMessageInto(text, body);
  r.data = std::move(body);
  return r;
}

}  // namespace icao

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A fresh version 4 UUID in canonical form, written over `out`.
void SetNewUuid(std::string& out) {
  const core::UuidBytes bytes = core::NewUuidV4Bytes();
  // Filling with hyphens first means the loop only has to step over them, at positions 8, 13, 18
  // and 23; 16 bytes give 32 digits, plus 4 hyphens makes 36.
  out.assign(36, '-');
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
    out[pos++] = kHex[bytes[i] >> 4];
    out[pos++] = kHex[bytes[i] & 0xF];
  }
}

}  // namespace

domain::ParsedMessage ParseIcao(std::string_view raw) {
  domain::ParsedMessage msg;
  ParseIcaoInto(raw, msg);
  return msg;
}

// `msg` may hold an earlier message, whose string buffers are reused. `raw` must not point into
// `msg`, because its strings are cleared and rewritten while `raw` is still being read.
void ParseIcaoInto(std::string_view raw, domain::ParsedMessage& msg) {
  // The fields that are not set below go back to their zero values; the
  // body record is replaced or cleared where it is read.
  msg.Uuid.clear();
  msg.Category.clear();
  msg.Body.clear();
  msg.Comments.clear();
  msg.DispatchedAt = core::Instant();
  msg.NeedDispatch = false;
  msg.Parsed = false;
  msg.Content.assign(raw);
  // Whichever form starts first is the message: an ICAO-form message
  // need only be looked for before the ADEXP one.
  bool adexp_plain_lines = false;
  const std::optional<icao::MessageSpan> adexp =
      adexp::FindMessage(raw, &adexp_plain_lines);
  // This choice also decides, further down, which line normalizer and which reader are used, so
  // the three always match.
  const bool is_adexp =
      adexp && !adexp::IcaoMessageIn(raw.substr(0, adexp->begin));
  const std::optional<icao::MessageSpan> span =
      is_adexp ? adexp : icao::FindMessage(raw);
  // span->begin is the offset of the message type, so the opening parenthesis is looked for
  // backwards from there and kept out of the heading. Without a message, the whole telegram is
  // read as heading.
  const std::size_t heading_end = !span ? raw.size()
                                  : span->parenthesised
                                      ? raw.rfind('(', span->begin)
                                      : span->begin;
  const icao::HeadingView h = icao::ReadHeadingView(raw.substr(0, heading_end));
  msg.MessageID.assign(h.message_id);
  msg.DateTime.assign(h.date_time);
  msg.PriorityIndicator.assign(h.priority);
  msg.PrimaryAddress.assign(h.primary_address);
  h.SecondaryAddresses(msg.SecondaryAddresses);
  msg.Originator.assign(h.originator);
  msg.OriginatorDateTime.assign(h.originator_date_time);
  msg.ReceivedAt = core::Instant::Now();
  // The envelope fields and Content are kept even when there is no message; Body, Category and
  // Uuid stay empty.
  if (!span) {
    msg.BodyData.emplace<std::monostate>();
    msg.ParsedAt = core::Instant::Now();
    msg.Comments = "no ATS message found";
    return;
  }
  // The message's text is read where it stands in Body, between the
  // parentheses.
  msg.Body.reserve(span->end - span->begin + 3);
  if (span->parenthesised) msg.Body += '(';
  const std::size_t text_begin = msg.Body.size();
  const std::string_view message =
      raw.substr(span->begin, span->end - span->begin);
  if (is_adexp) {
    adexp::AppendNormalizedLines(message, msg.Body, adexp_plain_lines);
  } else {
    icao::AppendNormalizedLines(message, msg.Body);
  }
  const std::size_t text_size = msg.Body.size() - text_begin;
  if (span->parenthesised) msg.Body += ')';
  msg.Body += '\n';
  // Taken only after the last append, because growing Body could move its buffer and leave the
  // view dangling. Body must stay untouched until the reader returns.
  const std::string_view text =
      std::string_view(msg.Body).substr(text_begin, text_size);
  // The record is built in the message itself.
  icao::MessageResult r = is_adexp ? adexp::ReadMessageInto(text, msg.BodyData)
                                   : icao::ReadMessageInto(text, msg.BodyData);
  msg.Category = std::move(r.category);
  msg.ParsedAt = core::Instant::Now();
  if (!r.error.empty()) {
    // The ICAO readers leave the variant alone on failure, so a reused `msg` would otherwise still
    // carry the record of its previous message. Body and Category stay set.
    msg.BodyData.emplace<std::monostate>();
    msg.Comments = std::move(r.error);
    return;
  }
  msg.Parsed = true;
  // Only a message that was read gets an identifier.
  SetNewUuid(msg.Uuid);
}

}  // namespace parsers
