#ifndef INTERNAL_PARSERS_ICAO_HEADING_H_
#define INTERNAL_PARSERS_ICAO_HEADING_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parsers::icao {

// Field 3 of an ATS message: the message type and, when given, the message
// number and the reference data (each "A/B016": sender unit, slash,
// receiver unit, three digits).
struct Field3 {
  std::string_view type;
  std::string_view number;
  std::string_view reference;
  std::size_t length = 0;  // bytes of field 3 in the text
};

// True for the three-letter types of the ATS messages (FPL, DEP, CHG, EST,
// ACK, ...).
bool IsMessageType(std::string_view type);

// Field 3 at the start of `text`, when it begins with a message type,
// optionally followed by a message number and reference data, and then
// ends (end of text, blank, line break, hyphen, EN DASH or ")").
std::optional<Field3> ReadField3(std::string_view text);

// Where the message lies in a raw telegram.
struct MessageSpan {
  std::size_t begin = 0;  // offset of the message type
  std::size_t end = 0;    // one past the message's last byte
  bool parenthesised = false;
};

// Where the text of a message that starts at offset `from` of `raw` ends
// when nothing closes it: the start of a line that begins with "NNNN", an
// ETX byte, or the end of the text.
std::size_t OpenEnd(std::string_view raw, std::size_t from);

// The end of a parenthesised message whose text starts at `from`: before
// the closing parenthesis that no opening one inside the message balances,
// else where OpenEnd puts it.
std::size_t MessageEnd(std::string_view raw, std::size_t from);

// Finds the message in `raw`: the first "(" followed by field 3, else the
// first line that starts (after blanks) with field 3 and a hyphen or EN
// DASH. A parenthesised message ends before its closing parenthesis (the
// one that balances the opening one); without one, and for a message
// without parenthesis, it ends at the line that starts with "NNNN", at an
// ETX byte or at the end of the text. Linear in the length of `raw`.
std::optional<MessageSpan> FindMessage(std::string_view raw);

// An AFTN message goes to at most 21 addressees: three lines of seven.
inline constexpr std::size_t kMaxAddressees = 21;

// The envelope fields of a heading as views into its text; the addressees
// after the first are kept one by one.
struct HeadingView {
  std::string_view message_id;
  std::string_view date_time;
  std::string_view priority;
  std::string_view primary_address;
  std::array<std::string_view, kMaxAddressees - 1> secondary{};
  std::size_t secondary_count = 0;
  std::string_view originator;
  std::string_view originator_date_time;

  // Sets `out` to the secondary addresses, each after one blank.
  void SecondaryAddresses(std::string& out) const;
};

// The envelope fields read from the heading, the text before the message.
struct Heading {
  std::string message_id;
  std::string date_time;
  std::string priority;
  std::string primary_address;      // the first addressee
  std::string secondary_addresses;  // the other addressees, each after " "
  std::string originator;
  std::string originator_date_time;
};

// Reads an AFTN envelope ("ZCZC" or SOH, transmission identification with
// or without more service text, address lines with continuation lines,
// origin line with or without more text) or an airline heading (priority
// line, originator line with or without filing time, "AD" line). Every
// addressee of the priority line, its continuation lines and the "AD"
// line is kept, in order, up to 21: the first as primary_address, the
// others in secondary_addresses. Line
// ends may be "\n", "\r\n" or "\r\r\n" and blank lines may stand anywhere;
// lines that fit no heading form (log text, notes) are skipped. A heading
// that holds none of these leaves every field empty.
Heading ReadHeading(std::string_view text);
// ReadHeading, as views into `text`, which must outlive the result.
HeadingView ReadHeadingView(std::string_view text);

}  // namespace parsers::icao

#endif  // INTERNAL_PARSERS_ICAO_HEADING_H_
