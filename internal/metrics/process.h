#ifndef INTERNAL_METRICS_PROCESS_H_
#define INTERNAL_METRICS_PROCESS_H_

#include "internal/metrics/registry.h"

namespace metrics {

// Registers the standard process metrics, read from /proc at each scrape:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds. A value that cannot be read is NaN.
void RegisterProcessMetrics(Registry& registry);

}  // namespace metrics

#endif  // INTERNAL_METRICS_PROCESS_H_
