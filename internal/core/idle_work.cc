#include "internal/core/idle_work.h"

#include <cstddef>

namespace core {
namespace {

constexpr size_t kMaxJobs = 4;

struct Job {
  IdleJob run;
  void* arg;
};

struct IdleList {
  Job jobs[kMaxJobs];
  size_t size = 0;
  bool running = false;
};

thread_local IdleList idle;

}  // namespace

bool PostIdleWork(IdleJob job, void* arg) {
  if (idle.size == kMaxJobs) return false;
  idle.jobs[idle.size++] = Job{job, arg};
  return true;
}

void RunIdleWork() {
  if (idle.size == 0 || idle.running) return;
  idle.running = true;
  // A job may post more work; it runs in this same call.
  for (size_t i = 0; i < idle.size; ++i) {
    const Job job = idle.jobs[i];
    job.run(job.arg);
  }
  idle.size = 0;
  idle.running = false;
}

void DiscardIdleWork() {
  if (!idle.running) idle.size = 0;
}

}  // namespace core
