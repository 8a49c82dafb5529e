#include "internal/core/instant.h"

#include <time.h>

#include <chrono>

#include "internal/core/time_text.h"

namespace core {

CivilDate CivilFromDays(int64_t days) {
  const std::chrono::year_month_day date{
      std::chrono::sys_days{std::chrono::days{days}}};
  return {static_cast<int>(date.year()),
          static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day()))};
}

int64_t DaysFromCivil(int64_t year, int month, int day) {
  const std::chrono::year_month_day date{
      std::chrono::year{static_cast<int>(year)},
      std::chrono::month{static_cast<unsigned>(month)},
      std::chrono::day{static_cast<unsigned>(day)}};
  return std::chrono::sys_days{date}.time_since_epoch().count();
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
