#ifndef TESTS_SUPPORT_SAMPLES_H_
#define TESTS_SUPPORT_SAMPLES_H_

// Telegrams and records the tests share, so that each exists once.

#include <string>

#include "internal/domain/aviation.h"

namespace testsupport {

// A parsed departure telegram with every envelope field and a body record
// (other information "<A&B>", which the JSON forms escape): message
// `message_id` from KSFOZOZX to KLAXZQZX, received 2024-08-14 at
// 06:29:24.123456789 +02:00, to be dispatched. Body, Parsed and Comments are
// set too, though the store keeps none of them.
domain::ParsedMessage DepartureRecord(const std::string& uuid,
                                      const std::string& message_id);

// A departure and a cancellation telegram as senders write them, with
// message identifiers QXA123 and QXA124; the departure's originator line
// EGLLZPZX is malformed, which the parser warns about.
extern const char kDepartureTelegram[];
extern const char kCancellationTelegram[];

// A file of the repository's examples/ folder, by its name, as bytes.
std::string ExampleTelegram(const std::string& file);

// The examples: one telegram of each category, and one that is none.
struct Example {
  const char* file;
  const char* category;  // empty: not a telegram
};
inline constexpr Example kExamples[] = {
    {"fpl.tlg", "FPL"}, {"dep.tlg", "DEP"}, {"arr.tlg", "ARR"},
    {"dla.tlg", "DLA"}, {"cnl.tlg", "CNL"}, {"not-a-telegram.txt", ""},
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SAMPLES_H_
