// The JSON writer on arbitrary strings: whatever the bytes, the output is
// valid UTF-8, parses as JSON, holds none of the characters that must be
// escaped, and decodes back to the input after U+FFFD repair.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "internal/core/json_writer.h"
#include "internal/core/utf8.h"

namespace {

void CheckString(std::string_view input, bool nul_as_replacement) {
  std::string want = fuzz::RepairUtf8(input);
  if (nul_as_replacement) {
    std::string replaced;
    for (char c : want) {
      if (c == '\0') {
        replaced += "\xef\xbf\xbd";
      } else {
        replaced += c;
      }
    }
    want = std::move(replaced);
  }

  std::string out;
  core::JsonWriter::AppendString(out, input, nul_as_replacement);
  fuzz::Check(core::IsValidUtf8(out), "string output is not valid UTF-8", out);
  for (std::string_view raw : {"<", ">", "&", "\u2028", "\u2029"}) {
    fuzz::Check(out.find(raw) == std::string::npos,
                "string output holds an unescaped character", out);
  }
  for (unsigned char c : out) {
    fuzz::Check(c >= 0x20, "string output holds a raw control character", out);
  }
  nlohmann::json decoded = nlohmann::json::parse(out, nullptr, false);
  fuzz::Check(decoded.is_string(), "string output does not parse", out);
  fuzz::Check(decoded.get<std::string>() == want, "string does not round-trip",
              out);

  // The same text as a member name and value of an object, behind a member
  // written before it, to cover the comma and key handling.
  std::string object;
  core::JsonWriter w(object, nul_as_replacement);
  w.BeginObject();
  w.Member("first", "");
  w.Member(input, input);
  w.Key("list");
  w.BeginArray();
  w.String(input);
  w.Bool(true);
  w.Int(static_cast<int64_t>(input.size()) - 1);
  w.EndArray();
  w.EndObject();
  fuzz::Check(core::IsValidUtf8(object), "object is not valid UTF-8", object);
  const nlohmann::ordered_json members =
      nlohmann::ordered_json::parse(object, nullptr, false);
  fuzz::Check(members.is_object(), "object does not parse", object);
  if (want != "first" && want != "list") {
    fuzz::Check(members.size() == 3, "object lost a member", object);
    auto it = members.begin();
    ++it;
    fuzz::Check(it.key() == want && it.value() == want,
                "member does not round-trip", object);
  }
  const nlohmann::ordered_json& list = members.at("list");
  fuzz::Check(list.size() == 3 && list[0] == want && list[1] == true &&
                  list[2] == static_cast<int64_t>(input.size()) - 1,
              "array does not round-trip", object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  CheckString(input, false);
  CheckString(input, true);
  return 0;
}
