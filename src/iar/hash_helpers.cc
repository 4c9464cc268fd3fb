// Hashing and image-file helpers of the IAR engine.
#define LOG_TAG "iarlib"

#include "iar/hash_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The library uses the classic SHA256_Init/Update/Final interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "common/heap_block.h"
#include "common/log.h"
#include "common/read_full.h"
#include "common/strings.h"
#include <vekar_base/unique_fd.h>
#include "services/elf_layout.h"

namespace vekar {

char g_soc_ver = 0;
char g_fw_type = 0;

namespace {

constexpr size_t kShaBlock = 64;

// SHA-256 of the data. The whole 64-byte blocks go to the engine in one
// update, the remainder (possibly empty) in a second one: the same digest as
// block-by-block updates, without a call per block.
int calc_sha256(const uint8_t* data, size_t len, uint8_t* digest) {
  static constexpr char kRoutine[] = "calc_sha256";
  SHA256_CTX ctx;
  memset(&ctx, 0, sizeof(ctx));
  int rc = SHA256_Init(&ctx);
  if (rc != 1) {
    LOGE_AS(kRoutine, "SHA256 init failed: %d", rc);
    return -EFAULT;
  }
  size_t whole = len - len % kShaBlock;
  rc = 1;
  if (whole != 0) rc = SHA256_Update(&ctx, data, whole);
  if (rc == 1) rc = SHA256_Update(&ctx, data + whole, len - whole);
  if (rc == 1) rc = SHA256_Final(digest, &ctx);
  if (rc != 1) {
    LOGE_AS(kRoutine, "SHA256 update failed: %d", rc);
    return -EFAULT;
  }
  return 0;
}

constexpr char kDbTag[] = "iardb";

// Result of open_sized for a file whose size cannot be had.
constexpr int kNoSize = -EINVAL;

// An open file and its size, taken from the open descriptor.
struct sized_file {
  unique_fd fd;
  uint64_t size = 0;
};

void log_file_size(const char* path, const struct stat& st) {
  LOGD_TAG_AS(kDbTag, "get_file_size", "stat() file [%s] size [0x%x] mode [0x%x] uid [0x%x] gid [0x%x]", path,
              static_cast<unsigned>(st.st_size), static_cast<unsigned>(st.st_mode),
              static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
}

// Opens path for reading and takes its size from that descriptor, so that the
// size and the bytes read afterwards belong to one file; the size is reported
// with get_file_size's messages. 0 (the size may be 0); kNoSize when the file
// cannot be examined; -errno when it exists but does not open (logged under
// `routine`).
int open_sized(const char* path, sized_file& file, const char* routine) {
  if (path == nullptr) {
    LOGE_TAG_AS(kDbTag, "get_file_size", "invalid param.\n");
    return kNoSize;
  }
  // Not blocking, so that a FIFO is examined (it has no size) instead of
  // waited on.
  file.fd.reset(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!file.fd.ok()) {
    int err = errno;
    if (stat(path, &st) != 0) {
      LOGE_TAG_AS(kDbTag, "get_file_size", "stat() file [%s] failed [%d]\n", path, -1);
      return kNoSize;
    }
    LOGE_AS(routine, "open() file [%s] fd [%d] errno [%d] [%s]", path, -1, err, strerror(err));
    return -err;
  }
  if (get_open_file_size(file.fd.get(), path, &file.size) != 0) return kNoSize;
  return 0;
}

// Reads exactly n bytes into buf. 0, -errno of a failing read, or -EFAULT
// when the file ends before n bytes; failures are logged under `routine`.
int read_exactly(int fd, const char* path, uint8_t* buf, size_t n, const char* routine) {
  ssize_t got = read_full(fd, buf, n);
  if (got < 0) {
    LOGE_AS(routine, "read() file [%s] ret [%d] errno [%d] [%s]", path, -1, static_cast<int>(-got),
            strerror(static_cast<int>(-got)));
    return static_cast<int>(got);
  }
  if (static_cast<size_t>(got) != n) {
    LOGE_AS(routine, "read() file [%s] ended after [%zu] of [%zu] bytes", path, static_cast<size_t>(got), n);
    return -EFAULT;
  }
  return 0;
}

}  // namespace

int calc_buff_hash(const uint8_t* data, uint64_t len, uint8_t* digest) {
  static constexpr char kRoutine[] = "calc_buff_hash";
  if (data == nullptr || len == 0 || digest == nullptr) return -EINVAL;
  if (len > SIZE_MAX) {
    LOGE_AS(kRoutine, "length %llu does not fit in memory", static_cast<unsigned long long>(len));
    return -EINVAL;
  }
  int rc = calc_sha256(data, static_cast<size_t>(len), digest);
  if (rc != 0) {
    LOGE_AS(kRoutine, "failed to calculate sha256, ret: %d", -EFAULT);
    return -EFAULT;
  }
  return 0;
}

int calc_file_hash(const char* path, uint8_t* digest) {
  static constexpr char kRoutine[] = "calc_file_hash";
  sized_file file;
  int rc = open_sized(path, file, kRoutine);
  if (rc == kNoSize || (rc == 0 && file.size == 0)) return -EINVAL;
  if (rc < 0) {
    LOGE_AS(kRoutine, "reading file %s to buf failed [%d].\n", path, rc);
    return rc;
  }
  // A size beyond the address space cannot be allocated (a 32-bit process).
  heap_block buf;
  if (file.size <= SIZE_MAX) buf = heap_block::zeroed(static_cast<size_t>(file.size));
  if (!buf.ok()) return -ENOMEM;
  rc = read_exactly(file.fd.get(), path, buf.get(), buf.size(), kRoutine);
  if (rc < 0) {
    LOGE_AS(kRoutine, "reading file %s to buf failed [%d].\n", path, rc);
    return rc;
  }
  rc = calc_buff_hash(buf.get(), buf.size(), digest);
  if (rc < 0) {
    LOGE_AS(kRoutine, "Calculating SHA256 for %s failed: %d", path, rc);
    return rc;
  }
  return 0;
}

int read_file_to_buf(const char* path, uint8_t* buf, uint64_t buf_size) {
  static constexpr char kRoutine[] = "read_file_to_buf";
  sized_file file;
  int rc = open_sized(path, file, kRoutine);
  if (rc == kNoSize || (rc == 0 && file.size == 0)) {
    LOGD_AS(kRoutine, "can't get app file [%s] size.\n", path);
    return -EINVAL;
  }
  if (rc < 0) return rc;
  if (file.size > buf_size) {
    LOGD_AS(kRoutine, "file [%s] size [0x%x] > buf size [0x%x].\n", path, static_cast<unsigned>(file.size),
         static_cast<unsigned>(buf_size));
    return -EINVAL;
  }
  // The count read is the result: a file must fit in it.
  if (file.size > static_cast<uint64_t>(INT_MAX)) {
    LOGE_AS(kRoutine, "file [%s] size [0x%llx] too large", path, static_cast<unsigned long long>(file.size));
    return -EFBIG;
  }
  if (rc = read_exactly(file.fd.get(), path, buf, static_cast<size_t>(file.size), kRoutine); rc < 0) return rc;
  return static_cast<int>(file.size);
}

void get_app_path(const char* app_name, char* out) {
  copy_str(out, IAR_PATH_SIZE, IAR_IMAGE_DIR);
  append_str(out, IAR_PATH_SIZE, app_name);
  if (strchr(app_name, '.') == nullptr) append_str(out, IAR_PATH_SIZE, ".sig");
}

int read_app_to_buf(const char* app_name, uint8_t* buf, uint64_t buf_size) {
  static constexpr char kRoutine[] = "read_app_to_buf";
  char path[IAR_PATH_SIZE];
  get_app_path(app_name, path);
  LOGE_AS(kRoutine, "read_app_to_buf path [%s] buf_size [%zu]", path, static_cast<size_t>(buf_size));
  int rc = read_file_to_buf(path, buf, buf_size);
  LOGE_AS(kRoutine, "read_app_to_buf ret [%d]", rc);
  return rc;
}

int read_sysfs(const char* path, char* buf, uint64_t len) {
  static constexpr char kRoutine[] = "read_sysfs";
  if (path == nullptr || buf == nullptr) {
    LOGE_AS(kRoutine, "invalid param.\n");
    return 0;
  }
  struct stat st;
  int rc = stat(path, &st);
  if (rc != 0) {
    int err = errno;
    LOGE_AS(kRoutine, "stat() file [%s] ret [%d] errno [%d] [%s]", path, rc, err, strerror(err));
    return -err;
  }
  LOGD_AS(kRoutine, "stat() file [%s] size [0x%x] mode [0x%x] uid [0x%x] gid [0x%x]", path,
       static_cast<unsigned>(st.st_size), static_cast<unsigned>(st.st_mode),
       static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    int err = errno;
    LOGE_AS(kRoutine, "open() file [%s] ret [%d] errno [%d] [%s]", path, fd.get(), err, strerror(err));
    return -err;
  }
  size_t want = len > static_cast<uint64_t>(INT_MAX) ? static_cast<size_t>(INT_MAX)
                                                     : static_cast<size_t>(len);
  ssize_t n = read(fd.get(), buf, want);
  if (n < 0) {
    int err = errno;
    LOGE_AS(kRoutine, "read() file [%s] ret [%d] errno [%d] [%s]", path, static_cast<int>(n), err, strerror(err));
    return -err;
  }
  return static_cast<int>(n);
}

int get_firmware_name(char* dst, size_t size) {
  static constexpr char kRoutine[] = "get_firmware_name";
  char text[FIRMWARE_NAME_FILE_READ];
  memset(text, 0, sizeof(text));
  int rc = read_sysfs(FIRMWARE_NAME_PATH, text, sizeof(text));
  if (rc < 0) {
    g_soc_ver = '1';
    g_fw_type = 't';
    return rc;
  }
  text[sizeof(text) - 1] = '\0';
  if (char* nl = strchr(text, '\n'); nl != nullptr) *nl = '\0';
  LOGD_AS(kRoutine, "Firmware Name [%s].\n", text);
  if (strstr(text, "tevo") == nullptr) {
    LOGE_AS(kRoutine, "Not TEVO firmware name.\n");
    return -1;
  }
  char* dot = strchr(text, '.');
  if (dot == nullptr) {
    LOGE_AS(kRoutine, "Not a valid TEVO firmware name.\n");
    return -1;
  }
  *dot = '\0';
  if (copy_str(dst, size, text) >= size) {
    LOGE_AS(kRoutine, "failed copying firmware name.\n");
    return -EMSGSIZE;
  }
  return 0;
}

int get_elf_size(const uint8_t* elf, const uint8_t* buf_end, size_t* length) {
  static constexpr char kRoutine[] = "get_elf_size";
  constexpr uint64_t kEhdrSize = ELF32_EHDR_SIZE;
  constexpr uint64_t kPhdrSize = ELF32_PHDR_SIZE;
  if (elf == nullptr || buf_end == nullptr || buf_end < elf || length == nullptr) {
    LOGD_AS(kRoutine, "no ELF header found");
    return -EINVAL;
  }
  uint64_t avail = static_cast<uint64_t>(buf_end - elf);
  if (avail < 4 || memcmp(elf, ELF_MAGIC, sizeof(ELF_MAGIC)) != 0) {
    LOGD_AS(kRoutine, "no ELF header found");
    return -EINVAL;
  }
  if (avail < kEhdrSize) {
    LOGD_AS(kRoutine, "ELF header [0x%x] beyond buffer end [0x%x]", static_cast<unsigned>(kEhdrSize),
         static_cast<unsigned>(avail));
    return -EINVAL;
  }
  uint32_t phoff = elf_le32(elf + ELF_PHOFF_OFF);
  uint16_t phnum = elf_le16(elf + ELF_PHNUM_OFF);
  if (phnum == 0) {
    LOGD_AS(kRoutine, "Invalid elf size");
    return -EINVAL;
  }
  uint64_t table_end = static_cast<uint64_t>(phoff) + phnum * kPhdrSize;
  if (table_end > avail) {
    LOGD_AS(kRoutine, "ELF program headers end [0x%llx] beyond buffer end [0x%llx]",
         static_cast<unsigned long long>(table_end), static_cast<unsigned long long>(avail));
    return -EINVAL;
  }
  const uint8_t* last = elf + phoff + (phnum - 1) * kPhdrSize;
  uint64_t end = static_cast<uint64_t>(elf_le32(last + PH_OFFSET_OFF)) + elf_le32(last + PH_FILESZ_OFF);
  if (end > static_cast<uint64_t>(INT_MAX)) {
    LOGD_AS(kRoutine, "ELF size [0x%llx] too large", static_cast<unsigned long long>(end));
    return -EINVAL;
  }
  *length = static_cast<size_t>(end);
  return 0;
}

// The file-size query is shared with the IAR database and logs under its tag.
int get_file_size(const char* path, uint64_t* size) {
  static constexpr char kRoutine[] = "get_file_size";
  if (path == nullptr || size == nullptr) {
    LOGE_TAG_AS(kDbTag, kRoutine, "invalid param.\n");
    return -EINVAL;
  }
  struct stat st;
  int rc = stat(path, &st);
  if (rc != 0) {
    const int err = errno;
    LOGE_TAG_AS(kDbTag, kRoutine, "stat() file [%s] failed [%d]\n", path, rc);
    return -err;
  }
  log_file_size(path, st);
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int get_open_file_size(int fd, const char* path, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    LOGE_TAG_AS(kDbTag, "get_file_size", "stat() file [%s] failed [%d]\n", path, -1);
    return -err;
  }
  log_file_size(path, st);
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

}  // namespace vekar
