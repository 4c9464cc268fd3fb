// The image inventory of activation: five phases that find every SP image,
// put its hash segment into the shared buffer (in the order of the phases,
// which is the order of the CMACs the SP returns) and work out the hashes and
// image copies the IAR database is to keep. The phases write nothing: what
// they found is kept in the inventory's records, which
// store_inventory_records() writes once the SP has taken INIT, so that a run
// the SP refuses leaves the database as it was. Each phase returns 0 or the
// failing value after its own message.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "iar/hash_helpers.h"
#include "iar/shared_buf.h"

namespace vekar {

// What the database is to keep of one image: its hash and, for the firmware
// and the platform's non-UEFI app, a copy of its files.
struct inventory_record {
  enum class copy : uint8_t { none, firmware, app };
  char name[IAR_IMAGE_NAME_SIZE] = {};
  char path[IAR_PATH_SIZE] = {};  // the image file (named in messages)
  uint8_t hash[IAR_HASH_SIZE] = {};
  copy files = copy::none;
};

// Activation's buffers, reused by every image in turn, and the records found.
struct iar_inventory {
  uint8_t* work = nullptr;          // IAR_WORK_BUF_SIZE bytes: one image file
  uint8_t* seg = nullptr;           // IAR_SEG_BUF_SIZE bytes: one hash segment
  iar_shared_buf* shared = nullptr; // the buffer shared with the SP
  size_t work_used = 0;             // bytes of the file now in the work buffer
  inventory_record records[IAR_MAX_SEGMENTS];
  size_t record_count = 0;
};

// Writes the records the phases found, in their order (the firmware's copy
// and hash, the non-UEFI app's hash and copy, the caller's apps' hashes),
// each with the message of its phase: 0 or the first failing value. Within a
// db_write_batch the writes are made durable by its commit.
int store_inventory_records(const iar_inventory& inv);

// An image inside the firmware file in the work buffer.
struct packed_image {
  size_t offset = 0;
  size_t length = 0;
};

// The SP firmware: name (and g_soc_ver, g_fw_type), file read into the work
// buffer, segment, image copies and hash.
int calc_and_store_fw_info(iar_inventory& inv);
// The platform's four UEFI apps packed after the firmware's own image; on
// success *last is the fourth ("keym").
int calc_and_store_gex_uefi_apps_info(iar_inventory& inv, packed_image* last);
// 3rd-party UEFI apps packed after the fourth app: uefi0, uefi1, ...
int calc_and_store_3rd_party_uefi_apps_info(iar_inventory& inv, const packed_image& last);
// The platform's non-UEFI app ("macch" + the two firmware characters).
int calc_and_store_gex_non_uefi_apps_info(iar_inventory& inv);
// The caller's 3rd-party apps, in list order.
int calc_and_store_3rd_party_apps_info(iar_inventory& inv, const char** paths, const char** names,
                                       uint32_t count);

// Where the walk over the packed images stops: no ELF magic found.
inline constexpr size_t kNotFound = static_cast<size_t>(-1);
// The first offset from `from` on, in steps of 4, where the ELF magic lies
// wholly inside the bytes read (work_used); kNotFound when there is none.
size_t find_elf_magic(const iar_inventory& inv, size_t from);
// Length of the image at `offset`: at least an ELF header, ending inside the
// bytes read; otherwise -EINVAL (no message).
int packed_image_size(const iar_inventory& inv, size_t offset);

// Copies the hash segment of the image of `length` bytes at `image` into the
// segment buffer: its size, or the negative result of the ELF search.
int get_hash_segment(iar_inventory& inv, const uint8_t* image, size_t length);
// The hash segment of the image, added to the shared buffer under `name`: 0
// or the failing value, with the message of the phase `phase`.
int add_image_segment(iar_inventory& inv, const uint8_t* image, size_t length, const char* name, const char* phase);

}  // namespace vekar
