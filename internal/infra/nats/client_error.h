#ifndef INTERNAL_INFRA_NATS_CLIENT_ERROR_H_
#define INTERNAL_INFRA_NATS_CLIENT_ERROR_H_

// Names the client's status and error code enumerations, which cannot be
// declared ahead: only this folder's .cc files, and the tests, fuzz targets
// and tools that link the NATS client themselves, include this header.

#include <nats/nats.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/secret_mask.h"

namespace nats {

// Turns the NATS client's failures into service errors, keeping the
// client's own text and masking the passwords of the configured server URLs
// where they stand as in a URL (an echo of one); the same letters in other
// text, such as a stream or consumer name, stay.
class ClientErrors {
 public:
  // `urls` is the configured server list, comma-separated.
  explicit ClientErrors(std::string_view urls);

  // The error for a call that just returned `s` (and `jerr` for JetStream
  // calls) on this thread: the client's last error text when it belongs to
  // `s`, else the status text. Codes: kTimeout, kNotFound, kUnavailable,
  // kInvalidArgument, kAlreadyExists (stream name in use), kMessaging. The
  // error is marked with FailureOf(s, jerr).
  core::Error FromStatus(natsStatus s, jsErrCode jerr = jsErrCode(0)) const;

  // `text` with each configured password, where it stands as in its URL,
  // replaced by a mask.
  std::string Redact(std::string text) const;

 private:
  std::vector<core::SecretMask> masks_;
};

// `url` with the password of its user information, if any, masked; the
// user name and the rest are kept.
std::string MaskURLPassword(std::string_view url);

// The service's code for a client status and JetStream error code.
core::Code CodeOf(natsStatus s, jsErrCode jerr);

// The dependency name that transient messaging failures carry.
inline constexpr std::string_view kNatsDependency = "nats";

// What a failed client call means for the telegram it was about: transient
// when the server cannot be reached or answer right now (a time-out, no
// responders because no stream stores the subject at the moment, a
// connection that is reconnecting, closed or not yet made, a full
// reconnect buffer); permanent for a message larger than the server's
// maximum payload or a stream's maximum message size; about the telegram
// for any other refusal of the server.
core::Failure FailureOf(natsStatus s, jsErrCode jerr);

}  // namespace nats

#endif  // INTERNAL_INFRA_NATS_CLIENT_ERROR_H_
