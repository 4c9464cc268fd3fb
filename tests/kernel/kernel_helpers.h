// What the kernel tests share: raw commands on descriptors of /dev/vekar
// (opened as the library opens it, without O_CLOEXEC), and a signal sent to a
// thread blocked in a command.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kt {

// True where the nodes exist (a sandbox); the VM lane's sandbox serves them
// through the kernel. Elsewhere the cases skip.
bool nodes_present();
#define SKIP_WITHOUT_NODES()                                                            \
  do {                                                                                  \
    if (!kt::nodes_present()) GTEST_SKIP() << "no /dev/vekar: runs in the VM lane"; \
  } while (0)

// A channel name of this process's own (at most 31 characters).
std::string name(const char* what);

int open_control();  // a new descriptor of /dev/vekar, or -errno
int do_register(int fd, const std::string& name);
int do_unregister(int fd, const std::string& name);
int do_send(int fd, const std::string& name, const std::vector<uint8_t>& payload, uint32_t timeout_ms);
// The size received (the bytes in *out), or -errno.
int do_get(int fd, const std::string& name, uint32_t room, uint32_t timeout_ms, std::vector<uint8_t>* out);
// The link state command; `wait`: until it changes.
int do_link_state(int fd, bool wait, int* state);

struct Interrupted {
  int result = 0;
  std::chrono::milliseconds after_signal{0};  // from the signal to the command's end
};
// Runs `command` in a thread of its own; `delay` later sends that thread
// SIGUSR1 (its handler installed without SA_RESTART) and waits at most 10 s
// for the command to end. result is -ETIME when it did not end.
Interrupted interrupt_after(const std::function<int()>& command, std::chrono::milliseconds delay);

// The driver's number of a descriptor: its node's device number.
dev_t rdev_of(const char* path);

}  // namespace kt
