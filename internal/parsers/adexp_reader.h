#ifndef INTERNAL_PARSERS_ADEXP_READER_H_
#define INTERNAL_PARSERS_ADEXP_READER_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/aviation.h"
#include "internal/parsers/icao_heading.h"
#include "internal/parsers/icao_parser.h"

// The ADEXP form of the flight plan messages, as the field-reading profile
// reads it: the fields (adexp_fields.h) mapped onto the body record of the
// message's ICAO form, through the same field checks.
namespace parsers::adexp {

// Finds an ADEXP message in `raw`: "-TITLE" and a title word at the start
// of a line (after blanks, SOH or STX) or right after "(" (blanks
// allowed). `begin` is the offset of the hyphen. A message after "(" ends
// before the closing parenthesis that balances it, any other at the line
// that starts with "NNNN", at ETX or at the end of the text. Linear in the
// length of `raw`. `plain_lines`, when given, is set to true only when the
// message's lines, its text trimmed, each begin and end with a printable
// ASCII byte (as AppendNormalizedLines would find); it stays false where
// that is not looked at, as after "(".
std::optional<icao::MessageSpan> FindMessage(std::string_view raw,
                                             bool* plain_lines = nullptr);

// icao::FindMessage(heading).has_value(): whether an ICAO-form message
// starts in `heading`, the text before an ADEXP message, which then comes
// first. Mostly found without reading the heading as icao::FindMessage
// does.
bool IcaoMessageIn(std::string_view heading);

// icao::AppendNormalizedLines, the message's lines each trimmed, joined by
// line feeds, blank lines dropped, appended to `out`: the same text, with
// one copy when every line already begins and ends with a printable ASCII
// byte, as an ADEXP message's lines mostly do. `plain_lines` when
// FindMessage found so of this text, which is then not looked at again.
void AppendNormalizedLines(std::string_view text, std::string& out,
                           bool plain_lines = false);

// Reads one ADEXP message, `text` being its fields from "-TITLE" on, lines
// trimmed and joined by line feeds. Titles IFPL, IACH and IAPL give an FPL
// record, ICHG a CHG, IDLA a DLA, ICNL a CNL, IDEP a DEP and IARR an ARR,
// each with the members its ICAO form gives (ARCID and SSRCODE as field
// 7, FLTRUL FLTTYP as 8, NBARC ARCTYP WKTRC as 9, CEQPT SEQPT as 10, ADEP
// EOBT as 13, SPEED or MACH, RFL and ROUTE as 15, ADES TTLEET ALTRNT1
// ALTRNT2 as 16, ADARR (ADARRZ) ATA as 17, EOBD as DOF and the items of
// field 18 under their ADEXP names) and its AdexpData: the title, IFPLID,
// FILTIM, EOBD, SRC and every field. In an IDEP the departure time is ATD
// when given, else EOBT. An ICHG carries the plan's fields rather than a
// delta: its amendments are the fields 8, 9, 10, 15, 16 and 18 it gives.
// ACK, MAN and REJ give an AdexpReply with category "ADEXP-ACK", ... On
// failure `error` names the field: "-END RTEPTS without BEGIN", "-ADES
// missing", "-ADEP -EOBT: field 13: \"LFP\" is no aerodrome", "no record
// for ADEXP title LAM" (category "ADEXP-LAM").
icao::MessageResult ReadMessage(std::string_view text);

// ReadMessage, the record built in `body` rather than in the result (whose
// `data` stays empty): a record of the same type that `body` holds is
// cleared and filled in place, its strings keeping their buffers. `body` is
// left as it was when the message is not read.
icao::MessageResult ReadMessageInto(std::string_view text,
                                    domain::BodyRecord& body);

}  // namespace parsers::adexp

#endif  // INTERNAL_PARSERS_ADEXP_READER_H_
