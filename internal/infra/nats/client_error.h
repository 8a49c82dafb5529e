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
// client's own text and masking the user information (token, user name,
// password) of the configured server URLs where it stands as in a URL (an
// echo of one), and every other secret given; the same letters in other
// text, such as a stream or consumer name, stay.
class ClientErrors {
 public:
  // `urls` is the configured server list, comma-separated; `secrets` are
  // further texts never to show (a token read from a file, say).
  explicit ClientErrors(std::string_view urls,
                        const std::vector<std::string>& secrets = {});

  // The error for a call that just returned `s` (and `jerr` for JetStream
  // calls) on this thread: the client's last error text when it belongs to
  // `s`, else the status text. Codes: kTimeout, kNotFound, kUnavailable,
  // kInvalidArgument, kAlreadyExists (stream name in use), kMessaging. The
  // error is marked with FailureOf(s, jerr).
  core::Error FromStatus(natsStatus s, jsErrCode jerr = jsErrCode(0)) const;

  // `text` with each secret, where it stands as in its source, replaced by
  // a mask.
  std::string Redact(std::string text) const;

 private:
  std::vector<core::SecretMask> masks_;
  // Texts read from files: masked wherever they stand, since nothing
  // around them in the text tells that it is them.
  std::vector<std::string> plain_;
};

// The host and port of a server URL ("nats://tok@host:4222/" gives
// "host:4222"): what the service shows of a server, never its user
// information.
std::string ServerAddress(std::string_view url);

// `text` without the client's source location in front of it, as in
// "(js.c:1750): Consumer Deleted": noise in the service's errors.
std::string_view WithoutClientLocation(std::string_view text);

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
