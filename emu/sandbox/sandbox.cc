#include "emu/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <vekar_base/unique_fd.h>

namespace emu::sandbox {
namespace {

// Call directly after the failing call: errno is saved first because fprintf may overwrite it.
int fail(const char* what, const std::string& path) {
  int err = errno;
  fprintf(stderr, "vekar sandbox: %s %s: %s\n", what, path.c_str(), strerror(err));
  return -err;
}

// Opens without O_CREAT, so the file must exist. The text goes out in a single write, as the
// kernel demands for uid_map and gid_map.
int write_file(const char* path, const char* text) {
  vekar::unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
  if (!fd.ok()) return fail("open", path);
  if (write(fd.get(), text, strlen(text)) < 0) return fail("write", path);
  return 0;
}

// Creates each prefix in turn: "/a/b" gives "" (skipped), "/a", then "/a/b". Existing entries are
// accepted, so repeated calls do no harm.
int mkdirs(const std::string& path, mode_t mode = 0755) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return fail("mkdir", cur);
    pos = next + 1;
  }
  return 0;
}

// Mostly makes the empty file that a file bind mount needs as its target. Without O_TRUNC an
// existing file keeps its content, and the umask narrows the mode.
int touch(const std::string& path, mode_t mode = 0644) {
  vekar::unique_fd fd(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode));
  if (!fd.ok()) return fail("create", path);
  return 0;
}

// The recursive form also brings the file systems mounted below `from`; binds of single files pass
// false.
int bind(const std::string& from, const std::string& to, bool recursive = true) {
  unsigned long flags = MS_BIND | (recursive ? MS_REC : 0);
  if (mount(from.c_str(), to.c_str(), nullptr, flags, nullptr) != 0) return fail("bind", from + " -> " + to);
  return 0;
}

// A size_limit of 0 omits the size option and leaves the kernel's default. The mode is printed in
// octal, so 01777 becomes "mode=1777".
int mount_tmpfs(const std::string& at, uint64_t size_limit, mode_t mode = 0755) {
  char opts[64];
  if (size_limit != 0) {
    snprintf(opts, sizeof(opts), "mode=%o,size=%llu", mode, static_cast<unsigned long long>(size_limit));
  } else {
    snprintf(opts, sizeof(opts), "mode=%o", mode);
  }
  if (mount("vekar-sandbox", at.c_str(), "tmpfs", MS_NOSUID, opts) != 0) return fail("mount tmpfs", at);
  return 0;
}

// Uses lstat, so a symbolic link to a directory does not count as one.
bool is_dir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Brings the host's top-level entries into the new root, except those the
// sandbox owns.
int bind_host_root(const std::string& root) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/"), closedir);
  if (d == nullptr) return fail("opendir", "/");
  int rc = 0;
  while (struct dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    // dev and sys get replacements of their own, and mnt is normally where the new root itself is
    // being mounted.
    if (name == "." || name == ".." || name == "dev" || name == "sys" || name == "mnt" ||
        name == "vendor" || name == ".vekar-emu") {
      continue;
    }
    std::string host = "/" + name;
    std::string dst = root + host;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // readlink does not terminate its result, hence the byte kept back for the terminator.
      char target[PATH_MAX];
      ssize_t n = readlink(host.c_str(), target, sizeof(target) - 1);
      if (n < 0) continue;
      target[n] = '\0';
      // Links are recreated, since a bind mount would follow them. A relative one such as "bin ->
      // usr/bin" then resolves inside the new root.
      if (symlink(target, dst.c_str()) != 0) rc = fail("symlink", dst);
    } else if (S_ISDIR(st.st_mode)) {
      // A directory that cannot be created ends the whole setup; one that cannot be bound is just
      // dropped, with rc still 0.
      if (mkdir(dst.c_str(), 0755) != 0) {
        rc = fail("mkdir", dst);
      } else if (bind(host, dst) != 0) {
        rmdir(dst.c_str());  // unreadable mount points are left out
      }
    } else if (S_ISREG(st.st_mode)) {
      if (touch(dst) == 0 && bind(host, dst, false) != 0) unlink(dst.c_str());
    }
    if (rc != 0) break;
  }
  return rc;
}

// Whether enter_namespaces found the process to be root on entry. It must be the answer from
// before unshare: an unprivileged caller becomes uid 0 in its new user namespace, yet still may
// not make device nodes. make_node chooses its method by it.
bool g_root = false;

struct NodeInfo {
  const char* path;
  const char* host_twin;  // harmless host device with the node's device number
  dev_t rdev;
};

// Indexed by the numeric value of Node, so the order here must match that enumeration. Each rdev
// equals its twin's number, so stat reports the same device whether the node was made by mknod or
// by a bind.
NodeInfo g_nodes[] = {
    {"/dev/vekar", "/dev/null", makedev(1, 3)},
    {"/dev/sp_kernel", "/dev/zero", makedev(1, 5)},
    {"/dev/tevo_utils", "/dev/full", makedev(1, 7)},
};

// The nodes' group (Options::node_group), for set_node too.
gid_t g_node_group = kSystemId;

// Device numbers given for the nodes (Options::node_rdev), for set_node too.
dev_t g_rdev[3] = {0, 0, 0};

int make_node(const std::string& root, Node node, NodeKind kind) {
  const NodeInfo& info = g_nodes[static_cast<int>(node)];
  const dev_t rdev = g_rdev[static_cast<int>(node)] != 0 ? g_rdev[static_cast<int>(node)] : info.rdev;
  std::string path = root + info.path;
  // Drop whatever is there now (a bind mount first, then the entry).
  umount2(path.c_str(), MNT_DETACH);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail("unlink", path);
  switch (kind) {
    case NodeKind::Missing:
      return 0;
    case NodeKind::RegularFile:
      return touch(path, 0666);
    case NodeKind::CharDevice:
      if (g_root) {
        // mknod's mode is cut by the umask: the mode is set after it.
        if (mknod(path.c_str(), S_IFCHR | kNodeMode, rdev) != 0) return fail("mknod", path);
        if (chown(path.c_str(), kSystemId, g_node_group) != 0) return fail("chown", path);
        if (chmod(path.c_str(), kNodeMode) != 0) return fail("chmod", path);
        return 0;
      }
      // Without privilege a node cannot be made: bind the host's twin instead.
      if (touch(path, 0666) != 0) return -errno;
      return bind(info.host_twin, path, false);
  }
  return -EINVAL;
}

// Where a sandbox made with kernel_cuse keeps the kernel's heaps for the
// sandboxes made inside it, out of the sight of its own processes (which
// look for /dev/dma_heap).
constexpr char kKeptHeaps[] = "/dev/.kernel_dma_heap";

int setup_dev(const std::string& root, const Options& o) {
  std::string dev = root + "/dev";
  if (mkdir(dev.c_str(), 0755) != 0) return fail("mkdir", dev);
  if (int rc = mount_tmpfs(dev, 0); rc != 0) return rc;
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    std::string host = std::string("/dev/") + name;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) continue;
    std::string dst = dev + "/" + name;
    if (touch(dst, 0666) != 0) return -errno;
    if (bind(host, dst, false) != 0) unlink(dst.c_str());
  }
  for (const char* name : {"pts", "mqueue"}) {
    std::string host = std::string("/dev/") + name;
    if (!is_dir(host)) continue;
    std::string dst = dev + "/" + name;
    mkdir(dst.c_str(), 0755);
    if (bind(host, dst) != 0) rmdir(dst.c_str());
  }
  std::string shm = dev + "/shm";
  if (mkdir(shm.c_str(), 01777) != 0) return fail("mkdir", shm);
  if (int rc = mount_tmpfs(shm, 0, 01777); rc != 0) return rc;
  symlink("/proc/self/fd", (dev + "/fd").c_str());
  symlink("/proc/self/fd/0", (dev + "/stdin").c_str());
  symlink("/proc/self/fd/1", (dev + "/stdout").c_str());
  symlink("/proc/self/fd/2", (dev + "/stderr").c_str());
  if (is_dir("/dev/pts")) symlink("pts/ptmx", (dev + "/ptmx").c_str());
  // The kernel's heaps: the machine's, or those a sandbox around this one
  // kept for it (kernel_cuse).
  const char* heaps = is_dir("/dev/dma_heap") ? "/dev/dma_heap" : is_dir(kKeptHeaps) ? kKeptHeaps : nullptr;
  if (o.kernel_dma_heaps && heaps != nullptr) {
    std::string dst = dev + "/dma_heap";
    if (mkdir(dst.c_str(), 0755) != 0 || bind(heaps, dst) != 0) return fail("bind", dst);
  }
  if (o.kernel_cuse) {
    struct stat st;
    std::string dst = dev + "/cuse";
    if (stat("/dev/cuse", &st) != 0 || !S_ISCHR(st.st_mode)) return fail("stat", "/dev/cuse");
    if (touch(dst, 0600) != 0 || bind("/dev/cuse", dst, false) != 0) return fail("bind", dst);
    if (heaps != nullptr) {
      dst = root + kKeptHeaps;
      if (mkdir(dst.c_str(), 0755) != 0 || bind(heaps, dst) != 0) return fail("bind", dst);
    }
  }
  for (int i = 0; i < 3; ++i) g_rdev[i] = o.node_rdev[i];
  g_node_group = o.node_group;
  if (int rc = make_node(root, Node::Control, o.control); rc != 0) return rc;
  if (int rc = make_node(root, Node::SpKernel, o.sp_kernel); rc != 0) return rc;
  return make_node(root, Node::Utils, o.utils);
}

int setup_sys(const std::string& root) {
  std::string sys = root + "/sys";
  if (mkdir(sys.c_str(), 0755) != 0) return fail("mkdir", sys);
  if (int rc = mount_tmpfs(sys, 0); rc != 0) return rc;
  if (int rc = mkdirs(root + kSysfsDir); rc != 0) return rc;
  // CPU topology, read by the C library and the sanitizer runtimes.
  if (is_dir("/sys/devices/system")) {
    std::string dst = sys + "/devices/system";
    // Best effort: a failed bind leaves an empty directory and setup goes on.
    if (mkdirs(dst) == 0) bind("/sys/devices/system", dst);
  }
  return 0;
}

// A directory of the sandbox: the state directory's sub-directory when one is
// given, else a fresh tmpfs.
int setup_area(const std::string& root, const char* path, const Options& o, const char* sub,
               uint64_t size_limit) {
  std::string dst = root + path;
  if (int rc = mkdirs(dst); rc != 0) return rc;
  // With a state directory the contents outlive the sandbox, and size_limit has no effect because
  // no tmpfs is mounted.
  if (!o.state_dir.empty()) {
    std::string src = o.state_dir + "/" + sub;
    if (int rc = mkdirs(src); rc != 0) return rc;
    return bind(src, dst);
  }
  return mount_tmpfs(dst, size_limit);
}

int enter_namespaces() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  g_root = uid == 0;
  if (g_root) {
    if (unshare(CLONE_NEWNS) != 0) return fail("unshare", "mount namespace");
    return 0;
  }
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    const int err = errno;
    if (err != EPERM && err != ENOSPC) return fail("unshare", "user and mount namespace");
    // The kernel makes no user namespace in a chroot, nor where unprivileged
    // ones are disabled or used up; only root needs none.
    fprintf(stderr,
            "vekar sandbox: a user that is not root needs a user namespace of its own, which cannot be made "
            "here (%s): in a chroot, or where unprivileged user namespaces are disabled; run vekar-emu as root "
            "(for example with sudo)\n",
            strerror(err));
    return -err;
  }
  char map[64];
  snprintf(map, sizeof(map), "0 %u 1\n", static_cast<unsigned>(uid));
  if (int rc = write_file("/proc/self/uid_map", map); rc != 0) return rc;
  if (int rc = write_file("/proc/self/setgroups", "deny"); rc != 0) return rc;
  snprintf(map, sizeof(map), "0 %u 1\n", static_cast<unsigned>(gid));
  return write_file("/proc/self/gid_map", map);
}

// Makes every mount of this process's new mount namespace private. In a
// chroot whose root is not a mount point (a package builder's, say) "/"
// cannot be named for that: the namespace's own root is, briefly. The
// chroot's root is kept open, the process climbs from it to the namespace's
// root (chroot into a directory below it, so that ".." is not held at the
// old root), makes the whole namespace private there and enters the chroot's
// root again. This needs the privilege of a mount namespace of the initial
// user namespace; a new user namespace cannot be made inside a chroot.
int make_mounts_private() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return 0;
  // EINVAL here means that "/" is not a mount point, the chroot case; other errors are final.
  if (errno != EINVAL) return fail("make private", "/");
  vekar::unique_fd chroot_root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!chroot_root.ok()) return fail("open", "/");
  const char* below = is_dir("/proc") ? "/proc" : "/dev";
  if (chdir("/") != 0 || chroot(below) != 0) return fail("chroot", below);
  int rc = 0;
  for (int depth = 0; rc == 0; ++depth) {
    struct stat here, up;
    if (stat(".", &here) != 0 || stat("..", &up) != 0) {
      rc = fail("stat", "..");
    } else if (here.st_dev == up.st_dev && here.st_ino == up.st_ino) {
      break;
    } else if (depth == 4096 || chdir("..") != 0) {
      rc = fail("chdir", "..");
    }
  }
  if (rc == 0 && chroot(".") != 0) rc = fail("chroot", "the mount namespace's root");
  if (rc == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    rc = fail("make private", "the mount namespace's root");
  }
  // Runs even when a step above failed, so that the process does not stay at the namespace's root.
  if (fchdir(chroot_root.get()) != 0 || chroot(".") != 0) return fail("chroot", "back into the chroot's root");
  return rc;
}

}  // namespace

// Tests for the marker that enter() puts into the new root; the path is absolute and so depends on
// the caller's current root.
bool inside() {
  struct stat st;
  return stat(kMarker, &st) == 0;
}

const char* node_path(Node node) { return g_nodes[static_cast<int>(node)].path; }

int set_node(Node node, NodeKind kind) {
  // Without this check the empty root below would make make_node unmount and unlink entries in the
  // host's own /dev.
  if (!inside()) return -EPERM;
  return make_node("", node, kind);
}

// Remounts the existing tmpfs in place, so its files stay. MS_NOSUID is repeated because a remount
// sets the flags anew.
int limit_partition(Partition partition, uint64_t bytes) {
  if (!inside()) return -EPERM;
  const char* path = partition == Partition::Persist ? kPersistDir : kKivNvmDir;
  char opts[64];
  if (bytes == 0) {
    // Zero lifts an earlier limit: half of the memory is tmpfs's default, and it has to be named
    // because a remount without a size keeps the old one.
    snprintf(opts, sizeof(opts), "size=50%%");
  } else {
    snprintf(opts, sizeof(opts), "size=%llu", static_cast<unsigned long long>(bytes));
  }
  if (mount("vekar-sandbox", path, "tmpfs", MS_REMOUNT | MS_NOSUID, opts) != 0) return fail("remount", path);
  return 0;
}

// Puts the calling process into a new sandbox. An error after the namespaces have changed is not
// rolled back, so the process should not carry on as if it were still in its former environment.
int enter(const Options& o) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) snprintf(cwd, sizeof(cwd), "/");
  std::string state_dir = o.state_dir;
  if (!state_dir.empty()) {
    char real[PATH_MAX];
    // Made absolute while the caller's working directory still applies, since make_mounts_private
    // may change it. realpath needs an existing path, hence mkdirs first.
    if (mkdirs(state_dir) != 0 || realpath(state_dir.c_str(), real) == nullptr) return fail("state dir", state_dir);
    state_dir = real;
  }
  Options opts = o;
  opts.state_dir = state_dir;

  if (int rc = enter_namespaces(); rc != 0) return rc;
  // Nothing mounted from here on may reach the host's namespace.
  if (int rc = make_mounts_private(); rc != 0) return rc;

  // The new root is a tmpfs mounted over /mnt in this namespace only (or a
  // fresh directory under /tmp where /mnt does not exist).
  std::string root = "/mnt";
  if (!is_dir(root)) {
    char tmpl[] = "/tmp/vekar-sandbox-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return fail("mkdtemp", tmpl);
    root = tmpl;
  }
  // Everything below is created on this tmpfs, so it has to come before the binds.
  if (int rc = mount_tmpfs(root, 0); rc != 0) return rc;
  if (int rc = bind_host_root(root); rc != 0) return rc;
  if (int rc = setup_dev(root, opts); rc != 0) return rc;
  if (int rc = setup_sys(root); rc != 0) return rc;
  if (int rc = setup_area(root, kPersistDir, opts, "persist", o.persist_size_limit); rc != 0) return rc;
  if (int rc = setup_area(root, kKivNvmDir, opts, "kivnvm", o.kivnvm_size_limit); rc != 0) return rc;
  if (int rc = setup_area(root, kImageDir, opts, "image", 0); rc != 0) return rc;
  if (int rc = setup_area(root, kSpStateDir, opts, "sp", 0); rc != 0) return rc;
  // Written after all areas are in place, so inside() cannot report a half-built root as a
  // sandbox.
  if (int rc = touch(root + kMarker); rc != 0) return rc;

  if (chroot(root.c_str()) != 0) return fail("chroot", root);
  // chroot leaves the working directory in the old tree, so it is looked up again by name, falling
  // back to "/" where the new root has no such path.
  if (chdir(cwd) != 0 && chdir("/") != 0) return fail("chdir", cwd);
  return 0;
}

// Moves the calling process into the namespaces and root of process `pid`. All /proc entries are
// opened first and used through their descriptors, because after setns the paths would be resolved
// in the other mount namespace.
int join(int pid) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) snprintf(cwd, sizeof(cwd), "/");
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat own, theirs;
  if (stat("/proc/self/ns/user", &own) != 0) return fail("stat", "/proc/self/ns/user");
  if (stat((proc + "/ns/user").c_str(), &theirs) != 0) return fail("stat", proc + "/ns/user");
  // A process cannot setns into the user namespace it is already in (EINVAL), so that step is
  // taken only when the two differ, as with a sandbox entered without root.
  const bool own_user_ns = own.st_ino != theirs.st_ino || own.st_dev != theirs.st_dev;
  // Taken before the namespaces change: what the process sees as its root.
  vekar::unique_fd root(open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return fail("open", proc + "/root");
  vekar::unique_fd user;
  if (own_user_ns) {
    user.reset(open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    if (!user.ok()) return fail("open", proc + "/ns/user");
  }
  vekar::unique_fd mnt(open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mnt.ok()) return fail("open", proc + "/ns/mnt");
  // The user namespace comes first: it grants the capabilities that joining its mount namespace
  // requires.
  if (own_user_ns && setns(user.get(), CLONE_NEWUSER) != 0) return fail("setns", proc + "/ns/user");
  if (setns(mnt.get(), CLONE_NEWNS) != 0) return fail("setns", proc + "/ns/mnt");
  // setns resets root and working directory to the mount namespace's root, which is not the
  // sandbox's chroot; the descriptor taken earlier leads there.
  if (fchdir(root.get()) != 0 || chroot(".") != 0) return fail("chroot", proc + "/root");
  if (chdir(cwd) != 0 && chdir("/") != 0) return fail("chdir", cwd);
  return 0;
}

}  // namespace emu::sandbox
