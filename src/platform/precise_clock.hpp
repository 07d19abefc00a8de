// The monotonic clock and absolute-deadline sleeps for threads that must act on time (the cue
// timeline).  Times are seconds on the system's monotonic clock.
#pragma once

namespace olv::platform {

// The monotonic clock now, in seconds.
double monotonic_now_s();

// Sleeps until the monotonic clock reads `deadline_s` (absolute, so a late wake-up never adds
// up), or returns at once when that has passed.  May wake up to the scheduler's latency late.
void sleep_until_monotonic(double deadline_s);

// Asks the kernel to wake the calling thread as close to its deadlines as it can (the smallest
// timer slack) instead of batching its wake-ups.  Best effort.
void request_precise_wakeups();

// Lets the calling thread run ahead of ordinary threads when the system allows it (a real-time
// class at the lowest real-time priority, else a higher nice level), so a busy machine does not
// make it late.  Best effort; returns whether anything was raised.  Only for threads that sleep
// most of the time.
bool raise_current_thread_priority();

// One spin-wait step: tells the processor the thread is busy-waiting.
void spin_pause();

}  // namespace olv::platform
