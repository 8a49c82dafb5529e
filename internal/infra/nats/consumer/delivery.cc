#include "internal/infra/nats/consumer/delivery.h"

#include <uuid/uuid.h>

#include <cstring>

#include "internal/core/uuid.h"

namespace nats::consumer {
namespace {

// The namespace of the name-based identifiers given to telegrams whose
// "Nats-Msg-Id" is no UUID.
constexpr uuid_t kIdentifierNamespace = {0xcd, 0xff, 0xa1, 0xd7, 0xda, 0x6e,
                                         0x4d, 0x12, 0x89, 0xbe, 0xd3, 0x0b,
                                         0xed, 0xec, 0x8d, 0xc3};

}  // namespace

std::string DerivedUuid(std::string_view name) {
  uuid_t out;
  uuid_generate_sha1(out, kIdentifierNamespace, name.data(), name.size());
  core::UuidBytes bytes;
  std::memcpy(bytes.data(), out, bytes.size());
  return core::FormatUuid(bytes);
}

Identity DeriveIdentity(std::string_view header, const Place& place,
                        std::string_view payload, std::string_view reply,
                        int64_t now_ns) {
  Identity id;
  if (!header.empty() && core::ParseUuid(header)) {
    id.msg_id = std::string(header);
    return id;
  }
  id.derived = true;
  id.shown = std::string(header.empty() ? reply : header);
  std::string name;
  if (!header.empty()) {
    name = std::string(header);
  } else if (place.known) {
    // The payload goes into the name whole: the SHA-1 of the name is its
    // digest.
    name.reserve(place.stream.size() + payload.size() + 24);
    name.append(place.stream);
    name += ':';
    name += std::to_string(place.sequence);
    name += ':';
    name.append(payload);
  } else {
    name = "msg-" + std::to_string(now_ns);
  }
  id.msg_id = DerivedUuid(name);
  return id;
}

}  // namespace nats::consumer
