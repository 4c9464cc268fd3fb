// Names in the IAR database: its directories, the record kinds and their
// extensions, the check that an image name is usable as a file name, and the
// builders of record paths.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vekar/vekar_iar_db.h"

namespace vekar {

inline constexpr const char IAR_DB_PERSIST_DIR[] = "/mnt/vendor/persist/iar_db/";
inline constexpr const char IAR_DB_KIVNVM_DIR[] = "/mnt/vendor/kivnvm/iar_db/";
inline constexpr const char IAR_STATE_FILE[] = "/mnt/vendor/kivnvm/iar_db/iar_state.bin";

// Sizes of the fixed-size files.
inline constexpr size_t IAR_DB_CMAC_SIZE = 16;
inline constexpr size_t IAR_DB_HASH_SIZE = 32;
inline constexpr size_t IAR_STATE_FILE_SIZE = 4;

// Image types, as get_iar_image_type gives them.
enum iar_image_type : uint32_t {
  IMAGE_TYPE_FIRMWARE = IAR_IMAGE_TYPE_FIRMWARE,
  IMAGE_TYPE_GEX_UEFI_APP = IAR_IMAGE_TYPE_GEX_UEFI_APP,
  IMAGE_TYPE_GEX_APP = IAR_IMAGE_TYPE_GEX_APP,
  IMAGE_TYPE_3RD_PARTY_APP = IAR_IMAGE_TYPE_3RD_PARTY_APP,
  IMAGE_TYPE_3RD_PARTY_UEFI_APP = IAR_IMAGE_TYPE_3RD_PARTY_UEFI_APP,
  IMAGE_TYPE_COUNT = 5,
};

// Whether records of this image type are read from the KIV NVM directory.
inline bool is_uefi_image_type(uint32_t type) { return type < 32 && ((0x13u >> type) & 1u) != 0; }

// Record kinds; each indexes the extension table.
enum iar_db_file_type : uint32_t {
  IAR_DB_FILE_CMAC = 0,      // ".mac"
  IAR_DB_FILE_HASH = 1,      // ".hsh"
  IAR_DB_FILE_HASH_NEW = 2,  // ".hsh.new"
  IAR_DB_FILE_SIG = 3,       // ".sig"
  IAR_DB_FILE_SIG_NEW = 4,   // ".sig.new"
  IAR_DB_FILE_HASH_SEG = 5,  // ".hsg"
  IAR_DB_FILE_FW_IMAGE = 6,  // ".b01"
  IAR_DB_FILE_TYPE_COUNT = 7,
};

const char* iar_db_extension(iar_db_file_type type);

// Whether an image name may become part of a database path: not empty, no
// '/', and neither "." nor "..". A refused name is logged under `routine`.
bool is_usable_image_name(const char* name, const char* routine);

// dir + name + the record's extension into dest (IAR_DB_NAME_SIZE bytes).
// 0; -EINVAL when it does not fit.
int construct_iar_db_file_name(const char* name, const char* dir, iar_db_file_type type, char* dest);

// The path a record of this image is read from. 0; -EFAULT; -EINVAL; -EMSGSIZE.
int get_image_full_name(const char* name, char* dest, size_t dest_size, iar_db_file_type type);

// dir + file (+ "." + ext when ext is given) into dest (IAR_DB_NAME_SIZE
// bytes). 0; -EINVAL when it does not fit.
int construct_full_file_name(const char* file, const char* ext, const char* dir, char* dest);

}  // namespace vekar
