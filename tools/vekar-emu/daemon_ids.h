// The daemon's user and group: `vekar-emu run --daemon UID:GID`, kept in the
// state directory (DIR/daemon, "UID:GID\n") for the runs after it. On a
// device the database directories and the nodes' group are the vendor
// daemon's; in the sandbox they are these.
#pragma once

#include <sys/types.h>

#include <string>

namespace vekar_emu {

inline constexpr const char* kDaemonFileName = "daemon";

struct DaemonIds {
  bool given = false;  // false: none named, now or before (root's, as made)
  uid_t uid = 0;
  gid_t gid = 0;
};

// Parses "UID:GID" (decimal ids); false when it is not that.
bool parse_daemon_ids(const std::string& text, DaemonIds* out);

// The ids to use: `given` when it names some (recorded in the state
// directory `dir` for later runs), else the record's, else none. Returns 0 or
// a negated errno value, with the reason in *why.
int settle_daemon_ids(int dir, const DaemonIds& given, DaemonIds* out, std::string* why);

// Gives the database directories (inside the sandbox) to the daemon: owner
// and group, mode 0770 as the device's start-up makes them. Returns 0 or a
// negated errno value.
int give_database_dirs(const DaemonIds& ids);

}  // namespace vekar_emu
