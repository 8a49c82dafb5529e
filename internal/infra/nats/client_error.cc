#include "internal/infra/nats/client_error.h"

#include "internal/core/server_list.h"

namespace nats {
namespace {

constexpr std::string_view kMask = "xxxxx";

// The password in the user information of one URL, or an empty view. The
// user information ends at the last '@' before the path.
std::string_view PasswordRange(std::string_view url, size_t* pos) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find('/', start);
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {};
  *pos = start + colon + 1;
  return authority.substr(colon + 1, at - colon - 1);
}

// The client puts its source location in front of some texts, as in
// "(js.c:1750): Consumer Deleted"; that is noise in the service's errors.
std::string_view WithoutLocation(std::string_view text) {
  if (!text.starts_with('(')) return text;
  size_t end = text.find("): ");
  if (end == std::string_view::npos) return text;
  std::string_view loc = text.substr(1, end - 1);
  if (loc.find(':') == std::string_view::npos ||
      loc.find(' ') != std::string_view::npos) {
    return text;
  }
  return text.substr(end + 3);
}

}  // namespace

std::string MaskURLPassword(std::string_view url) {
  size_t pos = 0;
  std::string_view pw = PasswordRange(url, &pos);
  std::string out(url);
  if (!pw.empty()) out.replace(pos, pw.size(), kMask);
  return out;
}

ClientErrors::ClientErrors(std::string_view urls) {
  for (std::string_view one : core::SplitServerList(urls)) {
    size_t pos = 0;
    std::string_view pw = PasswordRange(one, &pos);
    if (!pw.empty()) {
      masks_.emplace_back(std::string(one),
                          std::vector<core::SecretMask::Span>{{pos, pw.size()}},
                          "@/:");
    }
  }
}

std::string ClientErrors::Redact(std::string text) const {
  for (const core::SecretMask& mask : masks_) text = mask.Apply(text);
  return text;
}

core::Code CodeOf(natsStatus s, jsErrCode jerr) {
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
    case NATS_INSUFFICIENT_BUFFER:
      return core::Code::kUnavailable;
    default:
      return core::Code::kMessaging;
  }
}

core::Failure FailureOf(natsStatus s, jsErrCode jerr) {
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
  std::string msg = (last == s && text != nullptr && *text != '\0')
                        ? std::string(WithoutLocation(text))
                        : std::string(natsStatus_GetText(s));
  core::Error err(CodeOf(s, jerr), Redact(std::move(msg)));
  const core::Failure failure = FailureOf(s, jerr);
  err.Mark(failure, failure == core::Failure::kTransient ? kNatsDependency
                                                         : std::string_view());
  return err;
}

}  // namespace nats
