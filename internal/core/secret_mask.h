#ifndef INTERNAL_CORE_SECRET_MASK_H_
#define INTERNAL_CORE_SECRET_MASK_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Hides the secrets of one source text (a connection string or URL) in
// texts derived from it, such as a library's error message. A secret is
// hidden only where it stands as in the source: an occurrence counts when
// the byte just before it or just after it is the same as in the source, so
// an echo of the source, or of a token cut from it, is masked, while the
// same letters elsewhere ("aviation.telegrams" for the password
// "telegram") are left alone. Pieces of a secret between `separators` (at
// least three bytes long) count too, since a parser that cuts a malformed
// source there may echo one piece. Immutable; safe to share between
// threads.
class SecretMask {
 public:
  struct Span {
    std::size_t pos;
    std::size_t len;
  };

  SecretMask() = default;
  SecretMask(std::string source, const std::vector<Span>& secrets,
             std::string_view separators);

  // `text` with each secret, where it stands, replaced by "xxxxx". With
  // `quoted_tokens` an occurrence quoted on its own ("...") counts as
  // well: the form in which parsers echo a single offending token.
  std::string Apply(std::string_view text, bool quoted_tokens = false) const;

  bool empty() const { return pieces_.empty(); }

 private:
  std::string source_;
  std::vector<Span> pieces_;  // longest first
};

}  // namespace core

#endif  // INTERNAL_CORE_SECRET_MASK_H_
