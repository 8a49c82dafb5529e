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

namespace {

// The local zone's UTC offset at `unix_seconds`. A record takes the time
// twice within microseconds, and the zone look-up costs more than the rest
// of taking the time, so the offset of the last whole second asked for is
// kept (per thread): a zone changes its offset on a whole second at most
// once, and a new second looks it up again. A zone set anew (TZ changed,
// then tzset) gives the C library new zone names, which also looks again.
int32_t LocalOffsetAt(time_t unix_seconds) {
  struct Cached {
    time_t unix_seconds = 0;
    const char* zone_names[2] = {nullptr, nullptr};
    int32_t offset = 0;
    bool valid = false;
  };
  thread_local Cached cached;
  if (!cached.valid || unix_seconds != cached.unix_seconds ||
      tzname[0] != cached.zone_names[0] || tzname[1] != cached.zone_names[1]) {
    tm local{};
    localtime_r(&unix_seconds, &local);
    // Read after localtime_r, which sets the zone up on first use.
    cached = {unix_seconds,
              {tzname[0], tzname[1]},
              static_cast<int32_t>(local.tm_gmtoff),
              true};
  }
  return cached.offset;
}

}  // namespace

Instant Instant::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Instant(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec),
                 LocalOffsetAt(ts.tv_sec));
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
