/*
 * Finds where secrets of a source text turn up in other texts and replaces them with a fixed mask.
 * The constructor turns each secret into pieces, kept as positions in the source so that the bytes
 * around them can be compared later. Apply collects the ranges to hide, trying the longest pieces
 * first, then sorts them by position and copies the text around them.
 */
#include "internal/core/secret_mask.h"

#include <algorithm>

namespace core {
namespace {

constexpr std::string_view kMask = "xxxxx";
// Shorter pieces are too likely to stand anywhere; the whole secret is
// always hidden whatever its length.
constexpr std::size_t kMinPiece = 3;

}  // namespace

SecretMask::SecretMask(std::string source, const std::vector<Span>& secrets,
                       std::string_view separators)
    : source_(std::move(source)) {
  for (const Span& s : secrets) {
    if (s.len == 0 || s.pos + s.len > source_.size()) continue;
    pieces_.push_back(s);
    const std::string_view secret =
        std::string_view(source_).substr(s.pos, s.len);
    std::size_t start = 0;
    while (start <= secret.size()) {
      std::size_t end = secret.find_first_of(separators, start);
      if (end == std::string_view::npos) end = secret.size();
      // The whole secret is already in the list. With ":" as separator, "ab:cdef" adds "cdef" and
      // skips "ab", which is under three bytes.
      if ((start != 0 || end != secret.size()) && end - start >= kMinPiece) {
        pieces_.push_back({s.pos + start, end - start});
      }
      start = end + 1;
    }
  }
  // Apply gives a range to the first piece that claims it, so a whole secret must come before its
  // parts.
  std::stable_sort(pieces_.begin(), pieces_.end(),
                   [](const Span& a, const Span& b) { return a.len > b.len; });
}

std::string SecretMask::Apply(std::string_view text, bool quoted_tokens) const {
  std::vector<Span> hide;  // ranges of `text`
  const auto overlaps = [&hide](std::size_t pos, std::size_t len) {
    return std::any_of(hide.begin(), hide.end(), [&](const Span& h) {
      return pos < h.pos + h.len && h.pos < pos + len;
    });
  };
  for (const Span& p : pieces_) {
    const std::string_view piece =
        std::string_view(source_).substr(p.pos, p.len);
    for (std::size_t at = text.find(piece); at != std::string_view::npos;
         at = text.find(piece, at + 1)) {
      const std::size_t end = at + p.len;
      // For the source "u:telegram@h", the text "telegram@h" matches through the "@" after the
      // secret.
      const bool before =
          at > 0 && p.pos > 0 && text[at - 1] == source_[p.pos - 1];
      const bool after = end < text.size() && p.pos + p.len < source_.size() &&
                         text[end] == source_[p.pos + p.len];
      const bool quoted = quoted_tokens && at > 0 && end < text.size() &&
                          text[at - 1] == '"' && text[end] == '"';
      // Ranges must not overlap: the copy loop below subtracts the end of one from the start of
      // the next.
      if ((before || after || quoted) && !overlaps(at, p.len)) {
        hide.push_back({at, p.len});
      }
    }
  }
  if (hide.empty()) return std::string(text);
  std::sort(hide.begin(), hide.end(),
            [](const Span& a, const Span& b) { return a.pos < b.pos; });
  std::string out;
  std::size_t copied = 0;
  for (const Span& h : hide) {
    out.append(text.substr(copied, h.pos - copied));
    out.append(kMask);
    copied = h.pos + h.len;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace core
