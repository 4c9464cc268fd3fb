// Hashing and image-file helpers of the IAR engine: SHA-256 of buffers and
// files, whole-file reads into a caller's buffer, sysfs reads, the SP firmware
// name and its two characters, app image paths and the length of an ELF image
// inside a larger buffer. Internal to the library (not exported).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vekar {

// Vendor image directory (with the trailing slash).
inline constexpr const char IAR_IMAGE_DIR[] = "/vendor/firmware_mnt/image/";
// The utility device's sysfs directory and its firmware-name file.
inline constexpr const char TEVO_UTILS_SYSFS_DIR[] = "/sys/devices/platform/soc/soc:kalt,tevo_utils/";
inline constexpr const char FIRMWARE_NAME_PATH[] =
    "/sys/devices/platform/soc/soc:kalt,tevo_utils/firmware_name";

inline constexpr size_t IAR_HASH_SIZE = 32;      // SHA-256 digest
inline constexpr size_t IAR_PATH_SIZE = 256;     // image path buffers
inline constexpr size_t FIRMWARE_NAME_FILE_READ = 32;  // bytes read of the firmware-name file

// The two firmware characters (characters 4 and 5 of the firmware name, after
// "tevo"), "soc_ver" and "fw_type". 0 at load time. Written without a lock.
extern char g_soc_ver;
extern char g_fw_type;

// SHA-256 of len bytes at data into digest (32 bytes). 0; -EINVAL when data,
// len or digest is null or zero; -EFAULT when the SHA-256 engine fails.
int calc_buff_hash(const uint8_t* data, uint64_t len, uint8_t* digest);

// SHA-256 of the whole file at path, opened once: its size is taken from the
// open descriptor and every byte of that size is read. 0; -EINVAL when its
// size cannot be had (or is 0); -ENOMEM (also for a file larger than the
// address space); -errno of open/read; -EFAULT when the file ends early; the
// failure of calc_buff_hash.
int calc_file_hash(const char* path, uint8_t* digest);

// Reads the whole file at path into buf, its size taken from the open
// descriptor. The count read (the file's size); -EINVAL when the file's size
// cannot be had, is 0 or exceeds buf_size; -EFBIG above INT_MAX; -errno of
// open/read; -EFAULT when the file ends before its size.
int read_file_to_buf(const char* path, uint8_t* buf, uint64_t buf_size);

// read_file_to_buf for the app's image path (see get_app_path).
int read_app_to_buf(const char* app_name, uint8_t* buf, uint64_t buf_size);

// Writes the app's image path into out (at least IAR_PATH_SIZE bytes): the
// image directory, the name, and ".sig" when the name has no '.'.
void get_app_path(const char* app_name, char* out);

// Reads up to len bytes of a (sysfs) file into buf; not terminated. The count
// read; 0 when path or buf is null; -errno of stat/open/read.
int read_sysfs(const char* path, char* buf, uint64_t len);

// The SP firmware name (the firmware-name file's text up to the first '.',
// e.g. "tevo1t") into dst. 0; -1 when the text is not a firmware name;
// -EMSGSIZE when it does not fit; the failure of read_sysfs (then g_soc_ver
// and g_fw_type become '1' and 't' and dst is untouched).
int get_firmware_name(char* dst, size_t size);

// Length of the ELF image at elf: the end (offset + file size) of its last
// program header's segment, in *length. 0, or -EINVAL (*length untouched)
// for a missing ELF magic, no program headers, a header or program-header
// table reaching beyond buf_end, or a length that does not fit a
// non-negative int. Every read stays inside [elf, buf_end).
int get_elf_size(const uint8_t* elf, const uint8_t* buf_end, size_t* length);

// Size in bytes of the file at path, in *size (which may be 0: an empty
// file). 0; -EINVAL for a null path or size; -errno of the failing stat.
int get_file_size(const char* path, uint64_t* size);

// get_file_size for a file already open at fd (named path in the messages),
// so that the size is that of the file whose bytes are read. 0; -errno of the
// failing fstat.
int get_open_file_size(int fd, const char* path, uint64_t* size);

}  // namespace vekar
