#include "daemon_ids.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vekar_base/unique_fd.h>

namespace vekar_emu {
namespace {

bool parse_id(const std::string& text, unsigned long* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = strtoul(text.c_str(), nullptr, 10);
  // -1 is no id to chown(2).
  return *out < 0xFFFFFFFFul;
}

}  // namespace

bool parse_daemon_ids(const std::string& text, DaemonIds* out) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  unsigned long uid = 0, gid = 0;
  if (!parse_id(text.substr(0, colon), &uid) || !parse_id(text.substr(colon + 1), &gid)) return false;
  out->given = true;
  out->uid = static_cast<uid_t>(uid);
  out->gid = static_cast<gid_t>(gid);
  return true;
}

int settle_daemon_ids(int dir, const DaemonIds& given, DaemonIds* out, std::string* why) {
  *out = DaemonIds{};
  if (given.given) {
    char line[32];
    const int n = snprintf(line, sizeof(line), "%u:%u\n", static_cast<unsigned>(given.uid),
                           static_cast<unsigned>(given.gid));
    const std::string tmp = std::string(kDaemonFileName) + ".new";
    vekar::unique_fd fd(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok() || write(fd.get(), line, static_cast<size_t>(n)) != n ||
        renameat(dir, tmp.c_str(), dir, kDaemonFileName) != 0) {
      const int err = errno;
      *why = std::string("cannot record the daemon's ids in the state directory: ") + strerror(err);
      return -err;
    }
    *out = given;
    return 0;
  }
  vekar::unique_fd fd(openat(dir, kDaemonFileName, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return errno == ENOENT ? 0 : -errno;
  char text[32] = {};
  const ssize_t n = read(fd.get(), text, sizeof(text) - 1);
  std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!parse_daemon_ids(line, out)) {
    *why = std::string("the state directory's ") + kDaemonFileName + " does not hold UID:GID (give --daemon again)";
    return -EINVAL;
  }
  return 0;
}

int give_database_dirs(const DaemonIds& ids) {
  if (!ids.given) return 0;
  for (const char* dir : {"/mnt/vendor/persist/iar_db", "/mnt/vendor/kivnvm/iar_db"}) {
    if (chown(dir, ids.uid, ids.gid) != 0 || chmod(dir, 0770) != 0) {
      const int err = errno;
      fprintf(stderr, "vekar-emu: cannot give %s to the daemon (%u:%u): %s\n", dir, static_cast<unsigned>(ids.uid),
              static_cast<unsigned>(ids.gid), strerror(err));
      return -err;
    }
  }
  return 0;
}

}  // namespace vekar_emu
