/*
 * Pins the behaviour of the configuration converters with tables of named rows, one loop per
 * table. Each loop puts the row's name in a SCOPED_TRACE, so a failure says which row broke.
 * Results are first checked with an ASSERT that guards reading the value or error; a failed ASSERT
 * leaves the test function, so later rows of that table do not run. The error tables for durations
 * compare whole messages, so rewording a message in the parser means changing the rows here too.
 */
#include "internal/infra/config/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(ParseDurationTest, Texts) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative limit lies one further from zero than the positive one, so the "smallest" row
  // fails if the number is read as a positive int64_t and negated afterwards.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string name;
    std::string input;
    Duration want;
  };
  // The limit row adds up exactly: 2562047h is 9223369200 s, 47m brings it to 9223372020 s, and
  // 16.854775807s ends at 9223372036854775807 ns. Parts of a nanosecond are dropped, not rounded:
  // "0.9ns" gives 0, and the tenth of a nanosecond in "1.0000000001s" vanishes. The two mu rows
  // are different UTF-8 characters that look alike.
  const Case cases[] = {
      {"milliseconds", "300ms", milliseconds(300)},
      {"fraction", "1.5s", milliseconds(1500)},
      {"two units", "2m30s", seconds(150)},
      {"hour", "1h", hours(1)},
      {"bare zero", "0", Duration{0}},
      {"signed zero", "-0", Duration{0}},
      {"zero with unit", "0s", Duration{0}},
      {"negative", "-1s", seconds(-1)},
      {"plus", "+5s", seconds(5)},
      {"leading dot", ".5s", milliseconds(500)},
      {"trailing dot", "1.s", seconds(1)},
      {"us", "7us", microseconds(7)},
      {"micro sign", "7\xc2\xb5s", microseconds(7)},
      {"greek mu", "7\xce\xbcs", microseconds(7)},
      {"nanoseconds", "12ns", Duration{12}},
      {"units in any order", "1s1h", hours(1) + seconds(1)},
      {"sub-nanosecond fraction", "0.9ns", Duration{0}},
      {"long fraction", "1.0000000001s", seconds(1)},
      {"largest", "9223372036854775807ns", Duration{kMax}},
      {"largest in units", "2562047h47m16.854775807s", Duration{kMax}},
      {"smallest", "-9223372036854775808ns", Duration{kMin}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDuration(c.input);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Comparing the tick counts keeps the check exact to the nanosecond and prints plain integers
    // on failure.
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDurationTest, Errors) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // The rows fix which complaint wins. Only one sign is taken, so "--1s" fails where a number
  // should start, while in "1s " the blank counts as part of the unit. "2562048h" is too large by
  // itself, at 9223372800 s against a limit of about 9223372036.85 s. In the "sum too large" row
  // every part fits alone and the total is one nanosecond over, so only a check on the addition
  // catches it.
  const Case cases[] = {
      {"empty", "", "invalid duration \"\": no number"},
      {"sign only", "-", "invalid duration \"-\": no number"},
      {"number without unit", "5",
       "invalid duration \"5\": a number needs a unit (ns, us, ms, s, m or h)"},
      {"fraction without unit", "1.5",
       "invalid duration \"1.5\": a number needs a unit (ns, us, ms, s, m or "
       "h)"},
      {"trailing number", "1s5",
       "invalid duration \"1s5\": a number needs a unit (ns, us, ms, s, m or "
       "h)"},
      {"unknown unit", "5d", "invalid duration \"5d\": unknown unit \"d\""},
      {"upper-case unit", "5S", "invalid duration \"5S\": unknown unit \"S\""},
      {"unit only", "s", "invalid duration \"s\": expected a number"},
      {"dot only", ".s", "invalid duration \".s\": expected a number"},
      {"double sign", "--1s", "invalid duration \"--1s\": expected a number"},
      {"leading blank", " 1s", "invalid duration \" 1s\": expected a number"},
      {"trailing blank", "1s ",
       "invalid duration \"1s \": unknown unit \"s \""},
      {"too large", "9223372036854775808ns",
       "invalid duration \"9223372036854775808ns\": out of range"},
      {"too large in units", "2562048h",
       "invalid duration \"2562048h\": out of range"},
      {"sum too large", "2562047h47m16.854775808s",
       "invalid duration \"2562047h47m16.854775808s\": out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDuration(c.input);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(got.error().code(), core::Code::kInvalidArgument);
  }
}

TEST(ParseBoolTest, Texts) {
  for (std::string_view yes : {"1", "t", "true", "TRUE", "True"}) {
    auto got = ParseBool(yes);
    ASSERT_TRUE(got.has_value()) << yes;
    EXPECT_TRUE(*got) << yes;
  }
  // The empty text must succeed as false and not be reported as an error.
  for (std::string_view no : {"", "0", "f", "false", "False"}) {
    auto got = ParseBool(no);
    ASSERT_TRUE(got.has_value()) << no;
    EXPECT_FALSE(*got) << no;
  }
  // Case is not simply ignored: "tRUE" is refused although "true", "TRUE" and "True" pass. Blanks
  // are not trimmed, and numbers other than 0 and 1 are no booleans.
  for (std::string_view bad : {"yes", "tRUE", " true", "2"}) {
    EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
  }
}

TEST(ParseIntegerTest, Texts) {
  struct Case {
    std::string name;
    std::string input;
    int bits;
    int64_t want;  // unused when want_error
    bool want_error;
  };
  // Limits are tried on both sides, the last value that fits and the first that does not, for 32
  // and 64 bits. "0xffffffffffffffff" must fail instead of wrapping to -1, because digits give a
  // magnitude and not a bit pattern. In "08" the leading zero has already chosen octal, so 8 is a
  // bad digit.
  const Case cases[] = {
      {"empty is zero", "", 64, 0, false},
      {"decimal", "42", 64, 42, false},
      {"negative", "-42", 64, -42, false},
      {"plus", "+7", 64, 7, false},
      {"zero", "0", 64, 0, false},
      {"hex", "0x20", 64, 32, false},
      {"hex upper", "0X1f", 64, 31, false},
      {"negative hex", "-0x10", 64, -16, false},
      {"octal prefix", "0o17", 64, 15, false},
      {"leading zero octal", "017", 64, 15, false},
      {"binary", "0b101", 64, 5, false},
      {"int32 max", "2147483647", 32, 2147483647, false},
      {"int32 min", "-2147483648", 32, -2147483648LL, false},
      {"int64 max", "9223372036854775807", 64,
       std::numeric_limits<int64_t>::max(), false},
      {"int64 min", "-9223372036854775808", 64,
       std::numeric_limits<int64_t>::min(), false},
      {"int32 overflow", "2147483648", 32, 0, true},
      {"int32 underflow", "-2147483649", 32, 0, true},
      {"int64 overflow", "9223372036854775808", 64, 0, true},
      {"hex overflow", "0xffffffffffffffff", 64, 0, true},
      {"eight is not octal", "08", 64, 0, true},
      {"bad binary digit", "0b2", 64, 0, true},
      {"prefix without digits", "0x", 64, 0, true},
      {"sign only", "-", 64, 0, true},
      {"letters", "abc", 64, 0, true},
      {"fraction", "1.5", 64, 0, true},
      {"blank", " 1", 64, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseInteger(c.input, c.bits);
    if (c.want_error) {
      ASSERT_FALSE(got.has_value()) << *got;
      // Only the presence of the input in the message is required, so the rest of the wording may
      // change freely.
      EXPECT_NE(got.error().Message().find(c.input), std::string::npos)
          << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FormatFloatTest, ShortestWithoutExponent) {
  struct Case {
    std::string name;
    double input;
    std::string want;
  };
  // Comparing text catches what comparing numbers would miss: -0.0 equals 0.0, yet its sign must
  // be kept. The sum 0.1 + 0.2 is a different double from 0.3, so its shortest faithful text needs
  // all 17 digits.
  const Case cases[] = {
      {"fraction", 1.5, "1.5"},
      {"whole", 2.0, "2"},
      {"negative", -0.25, "-0.25"},
      {"negative zero", -0.0, "-0"},
      {"rounding noise kept", 0.1 + 0.2, "0.30000000000000004"},
      {"large", 1e21, "1000000000000000000000"},
      {"small", 1e-7, "0.0000001"},
      {"epoch seconds", 1700000000.1234567, "1700000000.1234567"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"infinity", std::numeric_limits<double>::infinity(), "+Inf"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatFloat(c.input), c.want);
  }
}

TEST(FormatFloatTest, ExtremesReadBack) {
  // These values give the longest texts: the maximum has 309 digits, and denorm_min has 323 zeros
  // after the point before its first other digit. A short fixed buffer or an exponent would show
  // up here.
  for (double v : {std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::max(),
                   -std::numeric_limits<double>::min()}) {
    SCOPED_TRACE(v);
    std::string text = FormatFloat(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // Exact equality is intended, since the text must read back as the very same double, not a
    // near one.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

}  // namespace
}  // namespace config
