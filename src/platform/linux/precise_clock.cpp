#include "platform/precise_clock.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <initializer_list>

namespace olv::platform {

double monotonic_now_s() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void sleep_until_monotonic(double deadline_s) {
  if (!(deadline_s > 0.0)) return;
  double whole = 0.0;
  const double fraction = std::modf(deadline_s, &whole);
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(whole);
  deadline.tv_nsec = static_cast<long>(fraction * 1e9);
  if (deadline.tv_nsec >= 1000000000L) deadline.tv_nsec = 999999999L;
  // An absolute deadline on CLOCK_MONOTONIC: a signal that interrupts the sleep just resumes it.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void request_precise_wakeups() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

bool raise_current_thread_priority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return true;
  // Without the right to a real-time class: the best nice level this thread may take.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  for (int nice_level : {-10, -5, -1})
    if (setpriority(PRIO_PROCESS, tid, nice_level) == 0) return true;
  return false;
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace olv::platform
