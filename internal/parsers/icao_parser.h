#ifndef INTERNAL_PARSERS_ICAO_PARSER_H_
#define INTERNAL_PARSERS_ICAO_PARSER_H_

#include <string>
#include <string_view>

#include "internal/domain/aviation.h"

namespace parsers {

// The field-reading parse entry: takes the ATS messages in the forms real
// senders write them (see ReadMessage) out of any of the envelope and
// heading forms of icao::ReadHeading, or out of text without any heading.
// Never fails. Always sets Content (the raw text), the envelope fields the
// heading gives, ReceivedAt and ParsedAt. Body is the message from its
// opening parenthesis to its closing one, each line trimmed and ended by a
// line feed, blank lines dropped. A message that was read also gets
// Category, Parsed, BodyData and a fresh version 4 Uuid; one that was not
// gets Category when its type was found and Comments naming the first
// field that is missing or malformed ("field 16 (destination aerodrome)
// missing", "field 13: \"EGL\" is no aerodrome"), "no record for message
// type EST" for types without a record, or "no ATS message found". An
// ADEXP message (adexp_reader.h), bare or in an envelope, is read when it
// starts before any ICAO-form message; its Body is its lines from
// "-TITLE" on. Safe to
// call from several threads at once; time linear in the length of `raw`.
domain::ParsedMessage ParseIcao(std::string_view raw);

// ParseIcao, the result written over `msg`: every field is set as ParseIcao
// sets it, and strings keep the buffers they had, so that a message reused
// from one telegram to the next costs few allocations of its own.
void ParseIcaoInto(std::string_view raw, domain::ParsedMessage& msg);

namespace icao {

// What ReadMessage made of one message.
struct MessageResult {
  std::string category;  // the message type, empty when none was read
  domain::BodyRecord data;
  std::string error;  // empty on success
};

// The lines of `text`, each trimmed, joined by line feeds; blank lines go.
std::string NormalizeLines(std::string_view text);
// NormalizeLines, appended to `out`.
void AppendNormalizedLines(std::string_view text, std::string& out);

// Reads one message, `text` being its fields from field 3 on without the
// parentheses, lines trimmed and joined by line feeds. Fields are split at
// hyphens and EN DASHes; in the free text of fields 18, 19 and 22 only a
// hyphen that begins a valid next field (field 19 "E/..." after field 18,
// field 22 "9/..." in a modification) splits. Layouts: FPL 3 7 8 9 10 13
// 15 16 18 [19]; DEP, DLA, CNL 3 7 13 16 [18]; ARR 3 7 13 [16] 17 [18];
// CHG 3 7 13 16 [18] 22 [22 ...].
MessageResult ReadMessage(std::string_view text);

}  // namespace icao
}  // namespace parsers

#endif  // INTERNAL_PARSERS_ICAO_PARSER_H_
