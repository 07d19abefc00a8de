#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace olv::platform {

void set_current_thread_name(std::string_view name) {
  std::string kept(name.substr(0, 15));  // the kernel keeps 16 bytes with the terminator
  pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace olv::platform
