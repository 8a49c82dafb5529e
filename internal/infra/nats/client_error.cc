/*
 * Turns the NATS client's status codes into core::Error values with a code, a failure class and a
 * text free of the configured secrets. FromStatus joins the parts: it picks the text, strips the
 * client's source location, redacts it, and classifies the status through CodeOf and FailureOf.
 * The constructor prepares what Redact hides, from the user information in the server URLs and
 * from the listed secrets.
 */
#include "internal/infra/nats/client_error.h"

#include "internal/core/server_list.h"

namespace nats {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Where the authority of one URL starts and ends, and where in it the user
// information ends (the last '@'; npos without one).
struct Authority {
  size_t start = 0;
  size_t end = 0;
  size_t at = std::string_view::npos;
};

Authority AuthorityOf(std::string_view url) {
  Authority a;
  size_t scheme = url.find("://");
  a.start = scheme == std::string_view::npos ? 0 : scheme + 3;
  a.end = std::min(url.find('/', a.start), url.size());
  size_t at = url.substr(a.start, a.end - a.start).rfind('@');
  if (at != std::string_view::npos) a.at = a.start + at;
  return a;
}

}  // namespace

std::string_view WithoutClientLocation(std::string_view text) {
  if (!text.starts_with('(')) return text;
  size_t end = text.find("): ");
  if (end == std::string_view::npos) return text;
  std::string_view loc = text.substr(1, end - 1);
  // Only a prefix shaped like a source location is cut: "(conn.c:42): timeout" becomes "timeout",
  // while "(a b): timeout" stays whole.
  if (loc.find(':') == std::string_view::npos ||
      loc.find(' ') != std::string_view::npos) {
    return text;
  }
  return text.substr(end + 3);
}

std::string ServerAddress(std::string_view url) {
  const Authority a = AuthorityOf(url);
  const size_t host = a.at == std::string_view::npos ? a.start : a.at + 1;
  return std::string(url.substr(host, a.end - host));
}

ClientErrors::ClientErrors(std::string_view urls,
                           const std::vector<std::string>& secrets) {
  for (std::string_view one : core::SplitServerList(urls)) {
    const Authority a = AuthorityOf(one);
    if (a.at == std::string_view::npos || a.at == a.start) continue;
    // The whole user information (a token, or user and password), and each
    // of its pieces where the client cuts it at ':'.
    masks_.emplace_back(
        std::string(one),
        std::vector<core::SecretMask::Span>{{a.start, a.at - a.start}}, "@/:");
  }
  for (const std::string& secret : secrets) {
    // An empty secret would match at every position, and the loop in Redact would never end.
    if (!secret.empty()) plain_.push_back(secret);
  }
}

std::string ClientErrors::Redact(std::string text) const {
  for (const core::SecretMask& mask : masks_) text = mask.Apply(text);
  for (const std::string& secret : plain_) {
    // The search resumes behind the mask, since a secret such as "x" would otherwise be found in
    // the mask again and again.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMask.size())) {
      text.replace(at, secret.size(), kMask);
    }
  }
  return text;
}

core::Code CodeOf(natsStatus s, jsErrCode jerr) {
  // The JetStream code is looked at first, as it is more specific than the status that comes with
  // it.
  if (jerr == JSStreamNameExistErr) return core::Code::kAlreadyExists;
  if (jerr == JSStreamNotFoundErr || jerr == JSConsumerNotFoundErr) {
    return core::Code::kNotFound;
  }
  switch (s) {
    case NATS_TIMEOUT:
      return core::Code::kTimeout;
    case NATS_NOT_FOUND:
      return core::Code::kNotFound;
    case NATS_INVALID_ARG:
    case NATS_INVALID_SUBJECT:
    case NATS_INVALID_TIMEOUT:
      return core::Code::kInvalidArgument;
    case NATS_NO_SERVER:
    case NATS_NO_RESPONDERS:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NOT_YET_CONNECTED:
    case NATS_STALE_CONNECTION:
    case NATS_IO_ERROR:
    // The client gives this when the buffer that holds publishes during a reconnect is full, hence
    // unavailable rather than invalid.
    case NATS_INSUFFICIENT_BUFFER:
      return core::Code::kUnavailable;
    default:
      return core::Code::kMessaging;
  }
}

core::Failure FailureOf(natsStatus s, jsErrCode jerr) {
  // Checked before the status: a message over the size limit fails the same way however often it
  // is sent.
  if (s == NATS_MAX_PAYLOAD || jerr == JSStreamMessageExceedsMaximumErr) {
    return core::Failure::kPermanent;
  }
  switch (s) {
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
    case NATS_NO_SERVER:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NOT_YET_CONNECTED:
    case NATS_STALE_CONNECTION:
    case NATS_IO_ERROR:
    case NATS_INSUFFICIENT_BUFFER:
    case NATS_SLOW_CONSUMER:
    // A publish with headers gives this while the first connect is still
    // being retried, before the server could tell what it supports.
    case NATS_NO_SERVER_SUPPORT:
      return core::Failure::kTransient;
    default:
      return core::Failure::kTelegram;
  }
}

core::Error ClientErrors::FromStatus(natsStatus s, jsErrCode jerr) const {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  // The client keeps its last error per thread, and it may stem from an earlier call; its text is
  // used only when its status equals `s`. Call this on the thread where the call failed, before
  // another client call.
  std::string msg = (last == s && text != nullptr && *text != '\0')
                        ? std::string(WithoutClientLocation(text))
                        : std::string(natsStatus_GetText(s));
  core::Error err(CodeOf(s, jerr), Redact(std::move(msg)));
  const core::Failure failure = FailureOf(s, jerr);
  // Only a transient failure names NATS as the dependency at fault; the others carry an empty
  // name.
  err.Mark(failure, failure == core::Failure::kTransient ? kNatsDependency
                                                         : std::string_view());
  return err;
}

}  // namespace nats
