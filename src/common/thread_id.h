// The calling thread's identifier as the messages print it ("PID [0x%x]").
#pragma once

#include <pthread.h>

namespace vekar {

inline unsigned int thread_id_for_log() {
  return static_cast<unsigned int>(pthread_self());
}

}  // namespace vekar
