#include "internal/core/instant.h"

#include <time.h>

#include "internal/core/time_text.h"

namespace core {

// Days/civil conversions after Howard Hinnant's public-domain algorithms,
// valid for the whole proleptic Gregorian calendar.
CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy =
      (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Instant Instant::NowUtc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Instant(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), 0);
}

Instant Instant::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return Instant(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec),
                 static_cast<int32_t>(local.tm_gmtoff));
}

void Instant::AppendRfc3339(std::string& out) const {
  AppendDateTime(out, WallClockOf(unix_seconds_ + offset_seconds_));
  if (nanos_ != 0) {
    char frac[9];
    int32_t n = nanos_;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<size_t>(len));
  }
  AppendUtcOffset(out, offset_seconds_, /*with_colon=*/true);
}

std::string Instant::Rfc3339() const {
  std::string out;
  AppendRfc3339(out);
  return out;
}

}  // namespace core
