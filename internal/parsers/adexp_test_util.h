#ifndef INTERNAL_PARSERS_ADEXP_TEST_UTIL_H_
#define INTERNAL_PARSERS_ADEXP_TEST_UTIL_H_

#include <string>

namespace parsers {

// `message` as the text of a telegram in an envelope (start, addressees,
// origin, end), as the ADEXP reader's tests give it to ParseIcao.
inline std::string Envelope(const std::string& message) {
  return "ZCZC QXA123 312110\nFF EGLLZPZX LFPGZPZX\n312110 EUCHZMFP\n" +
         message + "\nNNNN\n";
}

}  // namespace parsers

#endif  // INTERNAL_PARSERS_ADEXP_TEST_UTIL_H_
