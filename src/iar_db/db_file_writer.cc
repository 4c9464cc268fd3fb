#define LOG_TAG "iardb"

#include "iar_db/db_file_writer.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "iar_db/image_names.h"

namespace vekar {
namespace {

constexpr uid_t kDbFileUid = 1000;
constexpr gid_t kDbFileGid = 1000;
constexpr mode_t kDbFileMode = 0666;

void log_commit_failure(file_replacement& file, const char* routine, int ret) {
  LOGE_AS(routine, "%s of %s failed, errno [%d] [%s]", step_name(file.failed_step()), file.target(), -ret,
          strerror(-ret));
}

}  // namespace

int set_file_attributes(int fd, const char* path) {
  if (fchown(fd, kDbFileUid, kDbFileGid) != 0) {
    int err = errno;
    LOGE("failed to chown file %s ret [%d] errno [%d] [%s]", path, -1, err, strerror(err));
    return -err;
  }
  if (fchmod(fd, kDbFileMode) != 0) {
    int err = errno;
    LOGE("failed to chmod file %s ret [%d] errno [%d] [%s]", path, -1, err, strerror(err));
    return -err;
  }
  return 0;
}

void apply_db_file_attributes(file_replacement& file, const char* routine) {
  if (!file.existed()) {
    if (int ret = set_file_attributes(file.fd(), file.target()); ret != 0) {
      LOGE_AS(routine, "failed to set file attributes, will continue anyway. ret: %d", ret);
    }
    return;
  }
  // The mode is carried even when the owner cannot be.
  int owner_ret = file.keep_owner();
  int mode_ret = file.keep_mode();
  if (int ret = owner_ret != 0 ? owner_ret : mode_ret; ret != 0) {
    LOGE_AS(routine, "failed to keep owner and mode of %s, errno [%d] [%s], will continue anyway", file.target(),
            -ret, strerror(-ret));
  }
}

int sync_db_file(file_replacement& file, const char* routine) {
  int ret = file.sync();
  if (ret != 0) log_commit_failure(file, routine, ret);
  return ret;
}

int publish_db_file(file_replacement& file, const char* routine) {
  int ret = file.publish();
  if (ret != 0) log_commit_failure(file, routine, ret);
  return ret;
}

int ensure_persist_dir(const char* routine, bool named) {
  struct stat st;
  if (stat(IAR_DB_PERSIST_DIR, &st) == 0) return 0;
  if (named) {
    LOGD_AS(routine, "%s directory does not exist, creating it", IAR_DB_PERSIST_DIR);
  } else {
    LOGD_AS(routine, "iar db directory does not exist, creating it");
  }
  int ret = mkdir(IAR_DB_PERSIST_DIR, 0666);
  if (ret != 0) {
    int err = errno;
    LOGE_AS(routine, "Creating directory %s failed (%d), [%d] [%s]", IAR_DB_PERSIST_DIR, ret, err, strerror(err));
    return -err;
  }
  return 0;
}

}  // namespace vekar
