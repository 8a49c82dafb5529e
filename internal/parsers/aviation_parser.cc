#include "internal/parsers/aviation_parser.h"

#include <algorithm>
#include <cstring>

#include "internal/core/instant.h"
#include "internal/core/uuid.h"
#include "internal/parsers/body_parser.h"
#include "internal/parsers/constants.h"
#include "internal/parsers/pattern.h"
#include "internal/parsers/whitespace.h"

namespace parsers {

namespace {

// True when some line starts with an ASCII white-space byte. Every
// non-empty match of emptyLineRemove starts at a line start with such a
// byte (its \s run cannot be empty), so without one the expression only
// finds empty matches, which remove nothing.
bool MayHoldBlankLine(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  if (!text.empty() && is_space(text.front())) return true;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos;
       nl = text.find('\n', nl + 1)) {
    if (nl + 1 < text.size() && is_space(text[nl + 1])) return true;
  }
  return false;
}

// Removes every match of emptyLineRemove (runs of white space from a line
// start to a line end). Returns `text` itself when nothing is removed, else
// a view of `out`.
std::string_view RemoveBlankLines(std::string_view text, std::string& out) {
  if (!MayHoldBlankLine(text)) return text;
  const Subject subject(text);
  const Regex& re = expressions().emptyLineRemove;
  std::size_t pos = 0;
  std::size_t copied = 0;
  bool changed = false;
  while (pos <= text.size()) {
    std::array<std::string_view, 1> match;
    if (!re.SearchFrom(subject, pos, match)) break;
    const std::size_t begin = match[0].data() - text.data();
    const std::size_t end = begin + match[0].size();
    if (match[0].empty()) {
      // An empty match removes nothing. It lies at the end of the text or
      // before a line feed, so one byte on is the next line's start.
      pos = begin + 1;
      continue;
    }
    if (!changed) {
      out.clear();
      out.reserve(text.size());
      changed = true;
    }
    out.append(text.substr(copied, begin - copied));
    copied = end;
    pos = end;
  }
  if (!changed) return text;
  out.append(text.substr(copied));
  return out;
}

// Replaces each pair of line feeds with one, left to right without overlap.
// Returns `text` itself when it holds no pair; else the result is written
// to `out` (which may be where `text` lies) and a view of it returned.
std::string_view CollapseLineFeeds(std::string_view text, std::string& out) {
  std::size_t first = text.find("\n\n");
  if (first == std::string_view::npos) return text;
  const bool in_place = text.data() == out.data();
  if (!in_place) out.assign(text);
  std::size_t w = first;
  std::size_t r = first;
  const std::size_t n = out.size();
  while (r < n) {
    if (out[r] == '\n' && r + 1 < n && out[r + 1] == '\n') {
      out[w++] = '\n';
      r += 2;
    } else {
      out[w++] = out[r++];
    }
  }
  out.resize(w);
  return out;
}

// The second group of bodyOnly, "(ZCZC(.|\n)*)", in its match `whole`,
// which ends at the end of the text. RE2 finds the match with its DFA
// alone; asking it for the groups as well would run its much slower
// capturing engine over the whole telegram, so the group's bounds follow
// from the pattern instead. The optional character in front is taken when
// it can be, so the group starts at "ZCZC" right at the match start or one
// character later. The greedy repetition ends the group before the last
// possible "NNNN": at the very end of the text, else one character before
// it.
std::string_view BodyOnlyEnvelope(std::string_view whole) {
  const std::size_t start =
      whole.substr(0, 4) == "ZCZC" ? 0 : whole.find("ZCZC", 1);
  std::size_t end;
  if (whole.size() >= 4 && whole.substr(whole.size() - 4) == "NNNN") {
    end = whole.size() - 4;
  } else {
    // The trailing character: a lead byte and its continuation bytes.
    std::size_t last = whole.size() - 1;
    while (last > 0 &&
           (static_cast<unsigned char>(whole[last]) & 0xc0) == 0x80) {
      --last;
    }
    end = last - 4;
  }
  return whole.substr(start, end - start);
}

// cleanMessage without the final copy: a view into `text` or `scratch`.
std::string_view CleanEnvelope(std::string_view text, std::string& scratch) {
  std::string_view cleaned = RemoveBlankLines(text, scratch);
  cleaned = CollapseLineFeeds(cleaned, scratch);
  const Subject subject(cleaned);
  std::array<std::string_view, 1> whole;
  if (!expressions().bodyOnly.Search(subject, whole)) return {};
  // Bounds are found on the text RE2 saw, where each stray byte is one
  // placeholder character, then cut from the cleaned text.
  const std::string_view seen = subject.matchable().substr(
      whole[0].data() - subject.original().data(), whole[0].size());
  std::string_view envelope = subject.ToOriginal(BodyOnlyEnvelope(seen));
  if (!envelope.empty() && envelope.back() == '\n') envelope.remove_suffix(1);
  return envelope;
}

// Cuts the first line (up to a line feed) off `rest` and returns it.
std::string_view NextLine(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest =
      nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string Message(std::string_view format_prefix, std::string_view text) {
  std::string msg;
  msg.reserve(format_prefix.size() + text.size());
  msg.append(format_prefix);
  msg.append(text);
  return msg;
}

}  // namespace

std::string cleanMessage(std::string_view text) {
  std::string scratch;
  return std::string(CleanEnvelope(text, scratch));
}

core::Result<StartIndicator> parseStartIndicator(std::string_view line,
                                                 core::Warnings& warnings) {
  std::array<std::string_view, 3> fields;
  if (SplitFields(line, fields) == 3 && StartsWith(fields[0], "ZCZC")) {
    return StartIndicator{fields[0], fields[1], fields[2]};
  }
  std::string msg = Message("invalid start indicator line format: ", line);
  warnings.Warn(msg);
  return core::Error(core::Code::kInvalidArgument, std::move(msg));
}

PriorityAndPrimary parsePriorityAndPrimary(std::string_view line,
                                           core::Warnings& warnings) {
  std::array<std::string_view, 2> fields;
  if (SplitFields(line, fields) == 2) return {fields[0], fields[1]};
  warnings.Warn(
      Message("invalid priority and primary address line format: ", line));
  return {};
}

OriginatorFields getOriginator(std::string_view line,
                               core::Warnings& warnings) {
  std::array<std::string_view, 3> groups;
  const Regex& re = expressions().originator;
  if (re.Search(line, groups)) {
    OriginatorFields found;
    const auto& names = re.GroupNames();
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (names[i] == "originatorDateTime") found.date_time = groups[i];
      if (names[i] == "originator") found.originator = groups[i];
    }
    return found;
  }
  warnings.Warn(Message("invalid originator line format: ", line));
  return {};
}

RemainingLines parseRemainingLines(std::string_view lines,
                                   core::Warnings& warnings) {
  RemainingLines out;
  // The body is at most the remaining lines, so one allocation holds it.
  out.body.reserve(lines.size() + 1);
  bool header_ended = false;
  const auto read = [&](std::string_view line) {
    if (header_ended) {
      out.body.append(line);
      out.body += '\n';
      return;
    }
    if (line == ".") return;
    if (StartsWith(line, ".")) {
      std::array<std::string_view, 2> fields;
      if (SplitFields(line.substr(1), fields) == 2) {
        out.originator = fields[0];
        out.originator_date_time = fields[1];
      }
      header_ended = true;
      return;
    }
    if (StartsWith(line, "BEGIN PART") || StartsWith(line, "(")) {
      header_ended = true;
      if (line.find("NNNN") == std::string_view::npos) {
        out.body.append(line);
        out.body += '\n';
      }
      return;
    }
    const OriginatorFields found = getOriginator(line, warnings);
    if (!found.date_time.empty()) {
      out.originator_date_time = found.date_time;
      out.originator = found.originator;
    } else {
      out.secondary_addresses += ' ';
      out.secondary_addresses.append(line);
    }
  };
  // An empty text is one empty line, as is the text after a final line feed.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = lines.find('\n', pos);
    const std::size_t len =
        nl == std::string_view::npos ? std::string_view::npos : nl - pos;
    read(TrimSpace(lines.substr(pos, len)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

core::Status ParseHeader(std::string_view raw, domain::ParsedMessage& out,
                         core::DiagnosticLog& diagnostics) {
  // Every call opens the log first, so the first telegram of the process is
  // what sets a lazily built diagnostic log up.
  core::Warnings& log = diagnostics.Open();
  out = domain::NewParsedMessage();
  std::string scratch;
  const std::string_view cleaned = CleanEnvelope(raw, scratch);
  const std::size_t first_nl = cleaned.find('\n');
  if (first_nl == std::string_view::npos ||
      cleaned.find('\n', first_nl + 1) == std::string_view::npos) {
    std::string msg = Message("invalid message format: ", raw);
    log.Warn(msg);
    out.Content.assign(raw);
    return core::Error(core::Code::kInvalidArgument, std::move(msg));
  }
  std::string_view rest = cleaned;
  const std::string_view first = NextLine(rest);
  const std::string_view second = NextLine(rest);
  core::Result<StartIndicator> start = parseStartIndicator(first, log);
  if (!start) {
    out.Content.assign(raw);
    return std::move(start).error();
  }
  const PriorityAndPrimary priority = parsePriorityAndPrimary(second, log);
  RemainingLines remaining = parseRemainingLines(rest, log);
  out.MessageID.assign(start->message_id);
  out.DateTime.assign(start->date_time);
  out.PriorityIndicator.assign(priority.priority);
  out.PrimaryAddress.assign(priority.primary);
  out.SecondaryAddresses = std::move(remaining.secondary_addresses);
  out.Originator.assign(remaining.originator);
  out.OriginatorDateTime.assign(remaining.originator_date_time);
  out.Body = std::move(remaining.body);
  out.Content.assign(raw);
  out.ReceivedAt = core::Instant::Now();
  return core::Ok();
}

std::span<const Regex* const> otherPatterns() {
  static const std::array<const Regex*, 8> patterns = [] {
    const Expressions& e = expressions();
    return std::array<const Regex*, 8>{
        &e.navPattern, &e.remarkPattern,      &e.selPattern, &e.pbnPattern,
        &e.eetPattern, &e.performancePattern, &e.regPattern, &e.reroutePattern};
  }();
  return patterns;
}

domain::ParsedMessage Parse(std::string_view raw,
                            core::DiagnosticLog& diagnostics) {
  domain::ParsedMessage msg;
  if (!ParseHeader(raw, msg, diagnostics)) {
    // ParseHeader leaves exactly the fresh record with only Content set.
    return msg;
  }
  BodyParser body_parser = NewBodyParser(msg.Body, bodyPatterns());
  BodyParseResult body = body_parser.Parse();
  msg.Category = std::move(body.category);
  msg.ParsedAt = core::Instant::Now();
  if (!body.status) {
    msg.Comments = body.status.error().Message();
    return msg;
  }
  msg.Parsed = true;
  msg.BodyData = std::move(body.data);
  msg.Uuid = core::NewUuidV4();
  return msg;
}

}  // namespace parsers
