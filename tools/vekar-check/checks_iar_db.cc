// The IAR database, read only: both directories and whether the caller may
// create files in them, the sizes of the records there, and the state file.
// Nothing here writes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <vekar_base/unique_fd.h>

#include "check.h"
#include "driver.h"

namespace vekar_check {
namespace {

// Looks at the two database directories through the file system alone, without the driver. Two
// checks judge the directories themselves, one walks their entries and compares each record's size
// with what its name ending asks for, and one reads the state file. The walk adds its problems and
// counts to totals shared by both directories, and the verdict is given after the second.
constexpr uint32_t kBoundMs = 10000;
// Both paths end with a slash, since file names are appended to them directly.
constexpr const char* kPersistDir = "/mnt/vendor/persist/iar_db/";
constexpr const char* kKivNvmDir = "/mnt/vendor/kivnvm/iar_db/";
constexpr const char* kStateFileName = "iar_state.bin";
constexpr size_t kSegBufSize = IAR_SEG_BUF_SIZE;

Outcome directory(const char* dir) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted as one.
  if (stat(dir, &st) != 0) return fail(std::string(dir) + " is missing (" + errno_name(errno) + ")");
  if (!S_ISDIR(st.st_mode)) return fail(std::string(dir) + " is not a directory");
  // Creating and opening files there needs write and search permission.
  if (access(dir, W_OK | X_OK) != 0) {
    return fail(std::string(dir) + " is not writable by this process (" + errno_name(errno) + ")");
  }
  char mode[8];
  // The mask drops the file type: 040770 is shown as 0770. Four octal digits and the terminator
  // fit the 8 bytes.
  snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return pass(std::string(dir) + ": mode " + mode + ", owner " + std::to_string(st.st_uid) + ":" +
              std::to_string(st.st_gid) + ", writable");
}

Outcome persist_dir(const Options&) { return directory(kPersistDir); }
Outcome kivnvm_dir(const Options&) { return directory(kKivNvmDir); }

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  // The length is compared first; for a shorter name the subtraction would wrap around.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// What is wrong with one record of this size, or "" (also for a file that is
// no record the database keeps).
std::string record_problem(const std::string& name, off_t size, bool* judged) {
  *judged = true;
  // The result is the size that was wanted, as text for the message: a .hsh file of 31 bytes gives
  // "32", which scan() turns into "holds 31 bytes, not 32".
  if (ends_with(name, ".mac")) return size == 16 ? "" : "16";
  if (ends_with(name, ".hsh") || ends_with(name, ".hsh.new")) return size == 32 ? "" : "32";
  // The text spells out the limit, so it has to change together with kSegBufSize.
  if (ends_with(name, ".hsg")) return size > 0 && size <= static_cast<off_t>(kSegBufSize) ? "" : "1 to 8192";
  if (ends_with(name, ".sig") || ends_with(name, ".sig.new") || ends_with(name, ".b01") || ends_with(name, ".b01.new")) {
    return size > 0 ? "" : "more than 0";
  }
  *judged = false;
  // Empty as for a good record; *judged is what tells the two apart.
  return "";
}

// The records of one directory: problems appended, records counted.
int scan(const char* dir, std::string* problems, int* records, int* others) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -errno;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The state file has a check of its own and is passed over in its own directory; in the
    // persist directory that name counts as another entry.
    if (name == "." || name == ".." || (strcmp(dir, kKivNvmDir) == 0 && name == kStateFileName)) continue;
    struct stat st;
    // Subdirectories and entries that cannot be examined, such as a dangling link, are counted as
    // others and do not fail the check.
    if (stat((std::string(dir) + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ++*others;
      continue;
    }
    bool judged = false;
    const std::string want = record_problem(name, st.st_size, &judged);
    if (!judged) {
      ++*others;
      continue;
    }
    // Records of a wrong size are counted too; the total is shown only when there was no problem,
    // so "of the right size" holds for all of them.
    ++*records;
    if (!want.empty()) {
      *problems += (problems->empty() ? "" : "; ") + std::string(dir) + name + " holds " + std::to_string(st.st_size) +
                   " bytes, not " + want;
    }
  }
  closedir(d);
  return 0;
}

Outcome records(const Options&) {
  std::string problems;
  int count = 0;
  int others = 0;
  for (const char* dir : {kPersistDir, kKivNvmDir}) {
    // A missing directory is left to the directory checks and adds nothing here: with both missing
    // the check passes with "0 records".
    if (int rc = scan(dir, &problems, &count, &others); rc < 0 && rc != -ENOENT) {
      return fail(std::string(dir) + " cannot be listed (" + errno_name(rc) + ")");
    }
  }
  if (!problems.empty()) return fail(problems);
  std::string text = std::to_string(count) + (count == 1 ? " record" : " records") + " of the right size";
  if (others > 0) text += ", " + std::to_string(others) + " other entries not judged";
  return pass(text);
}

Outcome state_file(const Options&) {
  const std::string path = std::string(kKivNvmDir) + kStateFileName;
  vekar::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    // A missing file is a good result; other errors, such as a denied permission, fail.
    if (errno == ENOENT) return pass("no state file: IAR is not activated on this side");
    return fail(path + " cannot be opened (" + errno_name(errno) + ")");
  }
  // Larger than the 4 bytes expected, so that a file that is too long is noticed: 6 bytes read as
  // 6, and a full buffer is reported as "8 or more".
  uint8_t buf[8];
  ssize_t n;
  // A read interrupted by a signal is repeated and not taken for an error.
  do {
    n = read(fd.get(), buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(path + " cannot be read (" + errno_name(errno) + ")");
  if (n != 4) return fail(path + " holds " + std::to_string(n) + (n == static_cast<ssize_t>(sizeof(buf)) ? " or more" : "") + " bytes, not 4");
  int32_t state = 0;
  // Takes the bytes in the machine's own order: on a little-endian one, 03 00 00 00 is state 3.
  memcpy(&state, buf, sizeof(state));
  // The accepted values fill up the low bits one after the other, so 2 or 5, for instance, is
  // refused.
  if (state != 0 && state != 1 && state != 3 && state != 7) {
    return fail(path + " holds the state " + std::to_string(state) + ", which is none of 0, 1, 3 and 7");
  }
  return pass("state " + std::to_string(state));
}

// None of the four checks names a need, so they run even when the device nodes are absent or the
// link is down.
VEKAR_CHECK("iar-db", "persist-dir",
            "the persist database directory /mnt/vendor/persist/iar_db/ exists and this process may create files "
            "in it",
            kBoundMs, kNeedsNothing, Destructive::No, persist_dir);
VEKAR_CHECK("iar-db", "kivnvm-dir",
            "the KIV NVM database directory /mnt/vendor/kivnvm/iar_db/ exists and this process may create files in "
            "it",
            kBoundMs, kNeedsNothing, Destructive::No, kivnvm_dir);
VEKAR_CHECK("iar-db", "records",
            "every record has the size of its kind: CMACs 16 bytes, hashes 32, hash segments at most 8192, image "
            "copies not empty",
            kBoundMs, kNeedsNothing, Destructive::No, records);
VEKAR_CHECK("iar-db", "state-file",
            "the IAR state file, when there is one, holds 4 bytes with one of the states 0, 1, 3 and 7", kBoundMs,
            kNeedsNothing, Destructive::No, state_file);

}  // namespace
}  // namespace vekar_check
