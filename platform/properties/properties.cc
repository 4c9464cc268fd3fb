// Host property service: one store per sandbox (a file on the sandbox's own
// /dev, guarded by a lock file) or, outside a sandbox, one per process.
//
// The file holds one "name=value\n" line per property. A writer takes the
// lock file's exclusive lock, reads the store, writes the new store beside it
// and renames it into place, so a reader (which takes no lock) sees either
// the old or the new store, and writers in several processes never lose each
// other's updates.
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <vekar_base/unique_fd.h>

#include "vekar_platform/properties_control.h"

namespace {

using Store = std::map<std::string, std::string>;

// Present in every emulator sandbox; its /dev is the sandbox's own tmpfs.
constexpr const char* kSandboxMarker = "/.vekar-emu/sandbox";
constexpr const char* kStoreDir = "/dev/__properties__";
constexpr const char* kStoreFile = "/dev/__properties__/vekar.props";
constexpr const char* kStoreTemp = "/dev/__properties__/vekar.props.tmp";
constexpr const char* kLockFile = "/dev/__properties__/vekar.props.lock";

std::atomic<int> g_failing_sets{0};
std::atomic<bool> g_failing_list{false};

// Looked up on every call: a process may enter its sandbox after starting.
bool in_sandbox() {
  struct stat st;
  return stat(kSandboxMarker, &st) == 0;
}

// The in-memory store (outside a sandbox).
std::mutex& memory_mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
Store& memory_store() {
  static Store* store = new Store();
  return *store;
}

bool take_one(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Reads the store file; a missing file is an empty store.
bool read_store(Store* store) {
  store->clear();
  vekar::unique_fd fd(open(kStoreFile, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return errno == ENOENT;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd.get(), chunk, sizeof(chunk))) > 0) text.append(chunk, static_cast<size_t>(n));
  if (n < 0) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) (*store)[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_store(const Store& store) {
  std::string text;
  for (const auto& [name, value] : store) text += name + "=" + value + "\n";
  vekar::unique_fd fd(open(kStoreTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return false;
  bool ok = write_all(fd.get(), text);
  // The close's own failure (a write the file system could not keep) counts.
  ok = close(fd.release()) == 0 && ok;
  if (ok) ok = rename(kStoreTemp, kStoreFile) == 0;
  if (!ok) unlink(kStoreTemp);
  return ok;
}

// Exclusive lock on the sandbox's store for one update.
class StoreLock {
 public:
  StoreLock() {
    if (mkdir(kStoreDir, 0755) != 0 && errno != EEXIST) return;
    fd_.reset(open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd_.ok()) return;
    int rc;
    while ((rc = flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) fd_.reset();
  }
  bool held() const { return fd_.ok(); }

 private:
  vekar::unique_fd fd_;  // closing releases the lock
};

bool snapshot(Store* store) {
  if (!in_sandbox()) {
    std::lock_guard<std::mutex> lock(memory_mu());
    *store = memory_store();
    return true;
  }
  return read_store(store);
}

bool valid_name(const char* key) {
  size_t len = strnlen(key, PROPERTY_KEY_MAX);
  return len != 0 && len < PROPERTY_KEY_MAX && strpbrk(key, "=\n\r") == nullptr;
}

bool valid_value(const char* value) {
  return strnlen(value, PROPERTY_VALUE_MAX) < PROPERTY_VALUE_MAX && strpbrk(value, "\n\r") == nullptr;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  if (value == nullptr) return 0;
  std::string found = default_value != nullptr ? default_value : "";
  Store store;
  if (key != nullptr && snapshot(&store)) {
    auto it = store.find(key);
    if (it != store.end()) found = it->second;
  }
  size_t len = found.size() < PROPERTY_VALUE_MAX - 1 ? found.size() : PROPERTY_VALUE_MAX - 1;
  memcpy(value, found.data(), len);
  value[len] = '\0';
  return static_cast<int>(len);
}

extern "C" int property_set(const char* key, const char* value) {
  if (key == nullptr || value == nullptr || !valid_name(key) || !valid_value(value)) return -1;
  if (take_one(g_failing_sets)) return -1;
  if (!in_sandbox()) {
    std::lock_guard<std::mutex> lock(memory_mu());
    memory_store()[key] = value;
    return 0;
  }
  StoreLock lock;
  if (!lock.held()) return -1;
  Store store;
  if (!read_store(&store)) return -1;
  store[key] = value;
  return write_store(store) ? 0 : -1;
}

extern "C" int property_list(void (*propfn)(const char* key, const char* value, void* cookie), void* cookie) {
  if (propfn == nullptr) return -1;
  if (g_failing_list.exchange(false)) return -1;
  Store store;
  if (!snapshot(&store)) return -1;
  for (const auto& [name, value] : store) propfn(name.c_str(), value.c_str(), cookie);
  return 0;
}

namespace vekar_platform {

void fail_next_property_sets(int count) { g_failing_sets.store(count < 0 ? 0 : count); }

void fail_next_property_list() { g_failing_list.store(true); }

std::string property_store_path() { return in_sandbox() ? kStoreFile : ""; }

}  // namespace vekar_platform
