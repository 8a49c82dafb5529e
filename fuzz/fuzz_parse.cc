// The parse entry on arbitrary bytes, under every parser profile. Beyond not
// crashing: the record's JSON form is valid UTF-8, decodes, and holds its
// members in the record's field order; a parsed record has a category and a
// body; parsing the same bytes again gives the same record apart from the
// uuid and the times.
#include <fcntl.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/core/utf8.h"
#include "internal/domain/aviation.h"
#include "internal/parsers/aviation_parser.h"
#include "internal/parsers/icao_parser.h"
#include "pkg/utils/log.h"

namespace {

struct Profile {
  std::string_view name;
  domain::ParsedMessage (*parse)(std::string_view raw);
};

// Every parser profile; a new profile is one more line.
constexpr std::array kProfiles = {
    Profile{"default",
            [](std::string_view raw) {
              return parsers::Parse(raw, utils::ProcessDiagnostics());
            }},
    Profile{"icao",
            [](std::string_view raw) { return parsers::ParseIcao(raw); }},
};

// The record's members in field order. A profile may add members of its
// own; those are not ordered here, but the ones below must keep this order.
constexpr std::array<std::string_view, 18> kMemberOrder = {
    "uuid",           "messageId",
    "dateTime",       "priorityIndicator",
    "primaryAddress", "secondaryAddresses",
    "originator",     "originatorDateTime",
    "category",       "Body",
    "content",        "bodyData",
    "receivedAt",     "parsedAt",
    "dispatchedAt",   "needDispatch",
    "parsed",         "comments"};

// The fields that differ from one parse of the same bytes to the next.
constexpr std::array<std::string_view, 4> kPerRun = {
    "uuid", "receivedAt", "parsedAt", "dispatchedAt"};

nlohmann::ordered_json CheckJson(std::string_view profile,
                                 const domain::ParsedMessage& record) {
  const std::string json = record.ToJson();
  const std::string where = std::string(profile) + ": " + json;
  fuzz::Check(core::IsValidUtf8(json), "record JSON is not valid UTF-8", where);
  nlohmann::ordered_json decoded =
      nlohmann::ordered_json::parse(json, nullptr, false);
  fuzz::Check(decoded.is_object(), "record JSON does not decode", where);

  size_t next = 0;
  for (const auto& [key, value] : decoded.items()) {
    size_t at = next;
    while (at < kMemberOrder.size() && kMemberOrder[at] != key) ++at;
    if (at < kMemberOrder.size()) {
      next = at + 1;
      continue;
    }
    for (std::string_view known : kMemberOrder) {
      fuzz::Check(known != key, "record member out of order", where);
    }
  }
  if (decoded.contains("content")) {
    fuzz::Check(decoded["content"] == fuzz::RepairUtf8(record.Content),
                "content does not decode to the repaired raw text", where);
  }
  if (record.Parsed) {
    fuzz::Check(!record.Category.empty(), "parsed record without category",
                where);
    fuzz::Check(domain::HasBody(record.BodyData),
                "parsed record without body data", where);
    fuzz::Check(decoded.contains("bodyData") && decoded["bodyData"].is_object(),
                "parsed record without bodyData member", where);
  }
  for (std::string_view key : kPerRun) decoded.erase(std::string(key));
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Warnings of the parser go to the diagnostic log; encoding them is part
  // of what is run, printing them is not.
  utils::SetDiagnosticStdoutFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  parsers::TuneAllocatorForMatching();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw = fuzz::AsText(data, size);
  for (const Profile& profile : kProfiles) {
    const domain::ParsedMessage first = profile.parse(raw);
    fuzz::Check(first.Content == raw, "Content is not the raw text",
                profile.name);
    const nlohmann::ordered_json a = CheckJson(profile.name, first);
    const nlohmann::ordered_json b =
        CheckJson(profile.name, profile.parse(raw));
    fuzz::Check(a == b, "two parses of the same bytes differ",
                std::string(profile.name) + ":\n" + a.dump() + "\n" + b.dump());
  }
  return 0;
}
