/**
 * @file vekar_iar_db.h
 * @brief IAR database: per-image records (CMACs, hashes, hash segments, image
 * copies) on the persist and KIV NVM partitions, the IAR state file, and the
 * generations of the database (pending updates, UEFI records).
 *
 * Records are written into "/mnt/vendor/persist/iar_db/" and read from the
 * directory the image's type selects; records of UEFI images (types 0, 1 and
 * 4) are read from "/mnt/vendor/kivnvm/iar_db/" once iar_db_copy_iar_db has
 * moved them there. Every file is replaced as a whole, so a crash leaves
 * either the old or the new record; temporary files that a killed writer left
 * behind are removed by later writes (once a minute old) and by
 * iar_maintain_database_sanity.
 *
 * Readers take only a regular file of the database itself: a link or a FIFO
 * in a record's place is refused (-ELOOP, or -EFAULT), and so is a record
 * whose size is not its kind's (-EFAULT): 16 bytes for a CMAC, 32 for a hash,
 * 1 to IAR_SEG_BUF_SIZE for a hash segment, 4 for the state file, and an image
 * copy must fit the caller's buffer.
 *
 * Image names become file names: an empty name, a name containing '/', and
 * "." or ".." are refused with -EINVAL.
 *
 * @par Threads
 * No lock: each call opens, reads or replaces its files and closes them
 * before it returns, so reads and writes of different images may run at
 * once; the IAR engine's operations that write many records (activation,
 * recovery, the boot check, the update path) must not run at the same time.
 * The calls do file I/O only and never block on the SP; results are bytes or
 * negated errno values of the file operations.
 */
#ifndef VEKAR_IAR_DB_H
#define VEKAR_IAR_DB_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/** Size of every database path buffer; the longest path has 255 characters. */
#define IAR_DB_NAME_SIZE 256

/** Image types (get_iar_image_type). */
#define IAR_IMAGE_TYPE_FIRMWARE 0          /**< the SP firmware */
#define IAR_IMAGE_TYPE_GEX_UEFI_APP 1      /**< nvm, asym, crypt, keym + firmware characters */
#define IAR_IMAGE_TYPE_GEX_APP 2           /**< macch + firmware characters */
#define IAR_IMAGE_TYPE_3RD_PARTY_APP 3     /**< every other name */
#define IAR_IMAGE_TYPE_3RD_PARTY_UEFI_APP 4 /**< uefi0, uefi1, ... */

/** Classifies an image name. 0 with *type set; -EFAULT for a null argument;
 * the failure of reading the firmware name. */
VEKAR_EXPORT int32_t get_iar_image_type(const char* name, uint32_t* type);

/* ---- Per-image records ---- */

/** Stores an image's CMAC (name + ".mac", 16 bytes) into the persist
 * directory. 0; -EINVAL for an all-zero (or empty) buffer, a refused name or
 * a path of 256 characters or more; -EFAULT after a short write (disk full);
 * -errno; -1 when closing the file fails. The same results hold for the
 * other two stores. */
VEKAR_EXPORT int32_t iar_db_store_image_cmac(const char* name, const uint8_t* cmac, size_t size);
/** Stores an image's SHA-256 (32 bytes): the current hash (".hsh") when
 * overwrite is true, else the pending one (".hsh.new"). Results as
 * iar_db_store_image_cmac(). */
VEKAR_EXPORT int32_t iar_db_store_image_hash(const char* name, const uint8_t* hash, size_t size,
                                             bool overwrite);
/** Stores an image's pending hash segment (".hsg", 1 to IAR_SEG_BUF_SIZE
 * bytes). Results as iar_db_store_image_cmac(). */
VEKAR_EXPORT int32_t iar_db_store_image_hash_seg(const char* name, const uint8_t* seg, size_t size);

/** Reads an image's CMAC record from the directory the image type selects:
 * the number of bytes read (the record's size, or the buffer's when that is
 * smaller), or a negative value: -EFAULT for a damaged record (see above),
 * -ENOENT for a missing one, -EINVAL for a refused name. */
VEKAR_EXPORT int32_t iar_db_get_image_cmac(const char* name, uint8_t* buf, size_t size);
/** Reads an image's current hash record (".hsh"); results as
 * iar_db_get_image_cmac(). */
VEKAR_EXPORT int32_t iar_db_get_image_hash(const char* name, uint8_t* buf, size_t size);
/** Reads an image's pending hash segment (".hsg") into buf, which must hold
 * IAR_SEG_BUF_SIZE bytes; results as iar_db_get_image_cmac(). */
VEKAR_EXPORT int32_t iar_db_get_image_hash_seg(const char* name, uint8_t* buf);

/** The read path of the image's ".hsh" record into dest. 0; -EINVAL. */
VEKAR_EXPORT int32_t iar_db_get_hash_full_name(const char* name, char* dest, size_t dest_size);

/** 0 when the file at path is a regular file (not a link) of exactly
 * expected_size bytes; -EFAULT for another size or kind of file; -errno when
 * it cannot be examined. */
VEKAR_EXPORT int32_t iar_db_check_file_sanity(const char* path, size_t expected_size);

/* ---- IAR state file ("/mnt/vendor/kivnvm/iar_db/iar_state.bin") ---- */

/** Reads the 4-byte state into *state. 0; -EFAULT when fewer than 4 bytes
 * could be read (those read stay in *state), when the file is longer or is
 * not a regular file; -errno when it cannot be opened; -1 on a failed close. */
VEKAR_EXPORT int32_t iar_db_get_iar_state(int32_t* state);
/** Writes the state. 0; -EFAULT after a short write; -errno; -1 on a failed
 * close. The KIV NVM database directory is not created. */
VEKAR_EXPORT int32_t iar_db_set_iar_state(int32_t state);

/* ---- Image storage ---- */

/** Copies every file of the vendor image directory whose name begins with the
 * first six characters of fw_name into the persist directory, under its own
 * name (overwrite) or its own name + ".new" (pending). */
VEKAR_EXPORT int32_t iar_db_store_firmware_images(const char* fw_name, bool overwrite);
/** Copies dir (null: the vendor image directory) + name + ".sig" to the persist
 * directory as name + ".sig" (overwrite) or name + ".sig.new". */
VEKAR_EXPORT int32_t iar_db_store_app_image(const char* name, const char* dir, bool overwrite);
/** Size of the firmware copy (fw_name + ".b01", read location); 0 when it
 * cannot be examined; negative when its path cannot be built. */
VEKAR_EXPORT int32_t iar_db_get_firmware_size(const char* fw_name);
/** Reads the firmware copy, which must fit the buffer: the number of bytes
 * read or a negative value. */
VEKAR_EXPORT int32_t iar_db_get_firmware_image(const char* fw_name, uint8_t* buf, size_t size);
/** Names (without ".hsg") of the pending hash segments in the persist
 * directory, into consecutive entries of entry_size bytes, at most max_names.
 * 0 with *count set; -EINVAL; the result of a failing directory close. */
VEKAR_EXPORT int32_t iar_db_get_hash_segment_files_names(char* names, uint32_t max_names, size_t entry_size,
                                                         uint32_t* count);

/* ---- Generations and maintenance ---- */

/** Promotes every pending ".new" file of the persist directory onto its
 * current name, then removes the ".hsg" files; the directory is synced after
 * each pass. 0; -EINVAL; -errno. */
VEKAR_EXPORT int32_t iar_db_switch_new_to_current(void);
/** Moves the records of UEFI images from the persist directory into the KIV
 * NVM directory. 0 or a negative value. */
VEKAR_EXPORT int32_t iar_db_copy_iar_db(void);
/** Rebuilds a missing or damaged firmware hash from the firmware copy. 0 or a
 * negative value. */
VEKAR_EXPORT int32_t iar_maintain_database_sanity(void);

VEKAR_EXTERN_C_END

#endif
