#pragma once

#include <cstdint>
#include <sys/types.h>

namespace drive {

// The thread-group id (what getpid() answers in that process) of a thread id, such as the one
// FUSE reports for a request; 0 when the thread is gone.
uint32_t thread_group_of(pid_t thread_id);

// The calling thread's id.
pid_t current_thread_id();

}
