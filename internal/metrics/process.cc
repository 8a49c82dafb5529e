/*
 * Publishes figures about the running process as callbacks in a Registry, so that most of them are
 * read from the system anew whenever the registry's text is formed. The CPU and memory callbacks
 * each parse /proc/self/stat for themselves, so one scrape may mix readings from slightly
 * different moments. The start time is the exception, worked out at registration from the boot
 * time and the process's start ticks. Failed reads travel as NaN through the arithmetic rather
 * than as errors.
 */
#include "internal/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace metrics {
namespace {

// Starts as NaN throughout, so an early return from ReadStat leaves values that stay NaN in any
// later sum or product.
struct Stat {
  double cpu_seconds = NAN;
  double start_ticks = NAN;
  double vsize = NAN;
  double rss_pages = NAN;
};

// The fields of /proc/self/stat after the command name, which may itself
// hold blanks and parentheses: utime and stime are fields 14 and 15,
// starttime 22, vsize 23 and rss 24.
Stat ReadStat() {
  Stat s;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return s;
  // The last parenthesis ends the command name, even for a name such as "a) b".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(line.substr(close + 2));
  std::string f[22];
  for (auto& x : f) {
    if (!(fields >> x)) return s;
  }
  // f[0] is field 3 (state).
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Field n sits at f[n - 3]. With 100 ticks a second, 250 user and 50 system ticks give 3
  // seconds.
  s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
  s.start_ticks = std::stod(f[19]);
  s.vsize = std::stod(f[20]);
  s.rss_pages = std::stod(f[21]);
  return s;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && (in >> value)) return value;
    // Drops the rest of the line, so that the next word read is again a key and not one of this
    // line's numbers.
    in.ignore(1 << 20, '\n');
  }
  return NAN;
}

double OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return NAN;
  double n = 0;
  while (dirent* e = readdir(d)) {
    // Leaves out the entries "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

void RegisterProcessMetrics(Registry& registry) {
  registry.AddFunc("process_cpu_seconds_total",
                   "Total user and system CPU time spent in seconds.",
                   "counter", {}, [] { return ReadStat().cpu_seconds; });
  registry.AddFunc("process_resident_memory_bytes",
                   "Resident memory size in bytes.", "gauge", {}, [] {
                     return ReadStat().rss_pages *
                            static_cast<double>(sysconf(_SC_PAGESIZE));
                   });
  registry.AddFunc("process_virtual_memory_bytes",
                   "Virtual memory size in bytes.", "gauge", {},
                   [] { return ReadStat().vsize; });
  registry.AddFunc("process_open_fds", "Number of open file descriptors.",
                   "gauge", {}, OpenFds);
  registry.AddFunc("process_max_fds",
                   "Maximum number of open file descriptors.", "gauge", {}, [] {
                     rlimit rl{};
                     if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return double{NAN};
                     // The soft limit, the one the kernel enforces when a descriptor is opened.
                     return static_cast<double>(rl.rlim_cur);
                   });
  // Fixed for the life of the process: computed once.
  const double start =
      BootTime() +
      ReadStat().start_ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  registry.AddFunc("process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.",
                   "gauge", {}, [start] { return start; });
}

}  // namespace metrics
