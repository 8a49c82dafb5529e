#ifndef INTERNAL_CORE_IDLE_WORK_H_
#define INTERNAL_CORE_IDLE_WORK_H_

namespace core {

// Small jobs a thread keeps for the moments it would otherwise sit idle: a
// caller that has sent a request and is about to block until the answer
// comes calls RunIdleWork() first, so that the jobs run while the other
// side works instead of adding to the time the thread needs per item.
//
// The list belongs to the calling thread; nothing here is shared between
// threads. A job must be cheap next to a network round trip, must not throw
// and must not wait for the network itself.
using IdleJob = void (*)(void* arg);

// Appends `job(arg)` to this thread's list. Returns false, and keeps
// nothing, when the list is full; the caller then does the work itself.
bool PostIdleWork(IdleJob job, void* arg);

// Runs this thread's jobs in the order they were posted and empties the
// list. A job that calls RunIdleWork() runs nothing more.
void RunIdleWork();

// Drops this thread's jobs without running them.
void DiscardIdleWork();

}  // namespace core

#endif  // INTERNAL_CORE_IDLE_WORK_H_
