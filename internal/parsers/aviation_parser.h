#ifndef INTERNAL_PARSERS_AVIATION_PARSER_H_
#define INTERNAL_PARSERS_AVIATION_PARSER_H_

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/diagnostic_log.h"
#include "internal/core/error.h"
#include "internal/domain/aviation.h"
#include "internal/parsers/regex.h"

namespace parsers {

// Parses one raw telegram into a new record; never fails. An envelope that
// cannot be read gives a record holding only Content (the raw text); a body
// that cannot be read gives the envelope fields, Category as far as it was
// found, ParsedAt and the body parser's message in Comments; a parsed
// telegram also gets Parsed, BodyData and a fresh version 4 Uuid. Safe to
// call from several threads at once. Warnings go to `diagnostics`, as in
// ParseHeader.
domain::ParsedMessage Parse(std::string_view raw,
                            core::DiagnosticLog& diagnostics);

// Reads the envelope of `raw` into `out`, which is overwritten: MessageID,
// DateTime, PriorityIndicator, PrimaryAddress, SecondaryAddresses,
// Originator, OriginatorDateTime, Body, Content (the raw text) and
// ReceivedAt. Opens `diagnostics` once and reports irregular lines to it as
// warnings. Errors (code kInvalidArgument, their
// message also logged): "invalid message format: %s" with the raw text and
// "invalid start indicator line format: %s" with the start line; `out` then
// holds only Content.
core::Status ParseHeader(std::string_view raw, domain::ParsedMessage& out,
                         core::DiagnosticLog& diagnostics);

// The telegram in `text` from its "ZCZC" up to, not including, its final
// "NNNN", without blank lines; empty when the text has no envelope.
std::string cleanMessage(std::string_view text);

struct StartIndicator {
  std::string_view start;
  std::string_view message_id;
  std::string_view date_time;
};
// The first three fields of the start line, views into `line`. Error and
// warning "invalid start indicator line format: %s" when there are fewer or
// the first does not begin with "ZCZC".
core::Result<StartIndicator> parseStartIndicator(std::string_view line,
                                                 core::Warnings& warnings);

struct PriorityAndPrimary {
  std::string_view priority;
  std::string_view primary;
};
// The first two fields of the priority line, or two empty texts and the
// warning "invalid priority and primary address line format: %s".
PriorityAndPrimary parsePriorityAndPrimary(std::string_view line,
                                           core::Warnings& warnings);

struct RemainingLines {
  std::string secondary_addresses;
  std::string_view originator;
  std::string_view originator_date_time;
  std::string body;
};
// Classifies the header lines after the priority line (`lines`, separated
// by line feeds) and collects the body. Views point into `lines`.
RemainingLines parseRemainingLines(std::string_view lines,
                                   core::Warnings& warnings);

struct OriginatorFields {
  std::string_view date_time;
  std::string_view originator;
};
// The date-time group and originator address found in `line`, or two empty
// texts and the warning "invalid originator line format: %s".
OriginatorFields getOriginator(std::string_view line, core::Warnings& warnings);

// The eight expressions that pick items out of a flight plan's other
// information, in the order they are searched.
std::span<const Regex* const> otherPatterns();

}  // namespace parsers

#endif  // INTERNAL_PARSERS_AVIATION_PARSER_H_
