/**
 * @file vekar_app_load.h
 * @brief App loading: an SP application (a 32-bit ARM ELF image of at most
 * 1 MiB, from a file or from memory) is copied into a DMA buffer sized for
 * the image and its swap area, locked to the SP kernel's channel "sp_kernel"
 * and loaded with a modified command.
 *
 * The IAR hooks check the image against the IAR database before the load
 * and record the CMAC the SP calculated after it. A loaded app is remembered
 * in the system property "vendor.vekar.load." followed by its channel name
 * (cut to 31 characters in all, so names that agree in their first 13
 * characters share it); the SP forgets its apps when it restarts, so after a
 * restart callers run vekar_reset_all_app_loaded_prop() before loading
 * again. Once loaded, the app is reached as a client of its channel name.
 *
 * @par Threads and locks
 * A load takes no library lock (its registration takes the channel lock
 * briefly) and blocks: up to about 1 s for the SP kernel's side, then up to
 * 9 s for each half of the exchange. Loads of different apps may run at once
 * on different threads. Two loads of the same app at the same time are not
 * prevented (the property test and write are not atomic together). Do not
 * load from a restart callback: the SP is down then.
 *
 * @par Example
 * @code
 * int r = vekar_load_app("myapp", "/vendor/firmware_mnt/image/myapp.sig");
 * if (r == 0 || r == -ENOEXEC) {            // loaded now, or loaded already
 *   vekar_client_info info = {"myapp", NULL};
 *   vekar_client* c = vekar_register_client(&info);
 *   ...
 * }
 * @endcode
 */
#ifndef VEKAR_APP_LOAD_H
#define VEKAR_APP_LOAD_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/** The load request's identifier ("LOAD", little-endian). */
#define VEKAR_CMD_LOAD_APP 0x4C4F4144u
/** Size of the request's ch_name field (15 characters and the terminator). */
#define VEKAR_APP_NAME_SIZE 16
/** Size of a CMAC, bytes. */
#define VEKAR_CMAC_SIZE 16
/** Largest image or image file, bytes (1 MiB). */
#define VEKAR_MAX_APP_IMAGE_SIZE 0x100000u
/** Largest swap area an app may need, bytes (1 MiB). */
#define VEKAR_MAX_APP_SWAP_SIZE 0x100000u
/** App buffers are whole 64 KiB units. */
#define VEKAR_APP_BUF_ALIGN 0x10000u
/** Time-out of each half of the load exchange, milliseconds. */
#define VEKAR_LOAD_APP_TIMEOUT_MS 9000
/** The loaded-app property's name is this followed by the channel name. */
#define VEKAR_APP_LOADED_PROP_PREFIX "vendor.vekar.load."
/** The SP kernel's load error for an IAR refusal (the CMAC sent is not the
 * SP's). */
#define SP_LOAD_IAR_ERROR (-15)

/** The load request (52 bytes, little-endian). Entry 0 of the DMA table sent
 * with it is {the app buffer's descriptor, offset 8}: it points at app_buf;
 * entries 1 to 3 are empty. */
typedef struct __attribute__((packed)) vekar_load_app_cmd {
  uint32_t cmd_id;                     /**< VEKAR_CMD_LOAD_APP */
  uint32_t image_size;                 /**< image size, bytes */
  uint64_t app_buf;                    /**< the app buffer's mapping in the loading process */
  char ch_name[VEKAR_APP_NAME_SIZE];   /**< the app's channel name, cut to 15 characters */
  uint32_t app_buf_size;               /**< the app buffer's size, bytes */
  uint8_t cmac[VEKAR_CMAC_SIZE];       /**< stored CMAC; zero when IAR is not activated */
} vekar_load_app_cmd;

/** The load reply (20 bytes). */
typedef struct __attribute__((packed)) vekar_load_app_resp {
  int32_t error_code;                  /**< 0: loaded; else the SP kernel's error code */
  uint8_t cmac[VEKAR_CMAC_SIZE];       /**< the CMAC the SP calculated for the image */
} vekar_load_app_resp;

/**
 * @brief Loads the image file at @p file_path as the app of channel
 * @p ch_name.
 *
 * The file name without its directory and extension is the name IAR knows
 * the image by: /vendor/firmware_mnt/image/myapp.sig gives "myapp" (a path
 * needs a '/' after its first character and the name a '.').
 *
 * @param ch_name the app's channel name, 1 to 31 characters (the SP kernel
 *        keeps 15).
 * @param file_path the image file, a regular file of at most 1 MiB.
 * @return as vekar_load_app_from_buffer().
 * @retval -EINVAL a null argument; a path that does not exist, is a directory
 *         or not a regular file, or whose name cannot be derived; a file
 *         above 1 MiB.
 * @retval -ENOMEM the file buffer could not be allocated.
 * @retval -ENODEV the file could not be opened.
 * @retval other the negated errno of a failed read.
 */
VEKAR_EXPORT int vekar_load_app(const char* ch_name, const char* file_path);

/**
 * @brief Loads the image in memory as the app of channel @p ch_name.
 *
 * Refuses an app whose loaded-app property is set, validates the ELF image,
 * sizes a DMA buffer for the image and its swap area, runs the IAR pre-load
 * hook (which may refuse the image), locks the buffer to "sp_kernel" and
 * sends the load request; on 0 it sets the loaded-app property. The call
 * frees everything it allocated; only the driver's lock on the app buffer
 * remains after a success, an SP error code or an interrupted exchange.
 *
 * @param ch_name the app's channel name, 1 to 31 characters.
 * @param file_name the image's IAR name.
 * @param image_buf the image.
 * @param image_size its size, 1 to 1 MiB.
 * @return 0 when loaded.
 * @retval -EINVAL a null argument, a size of 0 or above 1 MiB, a name of 32
 *         characters or more; an image that fails the ELF or swap-size
 *         checks; an IAR refusal (the image's hash differs from the stored
 *         one).
 * @retval -ENOEXEC the loaded-app property says it is loaded already.
 * @retval -ENOMEM an allocation failed, or the app needs a swap area above
 *         1 MiB.
 * @retval -ENOENT IAR refusal: no stored hash or CMAC for the image.
 * @retval -EFAULT IAR refusal (the image could not be hashed), or the
 *         "sp_kernel" client could not be registered.
 * @retval -ENODEV no SP kernel side within about 1 s.
 * @retval -ETIMEDOUT, -EINTR the exchange timed out or was interrupted (the
 *         buffer stays locked to "sp_kernel").
 * @retval SP_LOAD_IAR_ERROR (-15) the SP kernel's IAR refusal: IAR is
 *         activated and the stored CMAC is not the SP's (the post-load hook
 *         has stored the SP's, so loading again succeeds).
 * @retval other the SP kernel's other non-zero error codes as received
 *         (docs/emulator.md lists the emulated SP's: -2 a malformed request,
 *         -9 buffer not locked, -10 CPU access open, -11 not an ARM ELF, -12
 *         end of life, -13 loaded already in this boot); or the lock's or the
 *         exchange's errno (vekar_client_send_modified_command()).
 * @retval positive the size of a reply that was not 20 bytes (not loaded).
 */
VEKAR_EXPORT int vekar_load_app_from_buffer(const char* ch_name, const char* file_name, const uint8_t* image_buf,
                                            uint64_t image_size);

/** @brief Whether the loaded-app property of @p ch_name is set (its decimal
 * value is not 0; a missing property counts as 0).
 * @param ch_name the channel name, not null.
 * @return true when set. */
VEKAR_EXPORT bool vekar_is_app_loaded(const char* ch_name);
/** @brief Sets the loaded-app property of @p ch_name to "1".
 * @param ch_name the channel name.
 * @return true once the write was asked of the property service; false for
 *         a null name. */
VEKAR_EXPORT bool vekar_set_app_load_status(const char* ch_name);
/** @brief Sets every loaded-app property to "0" (run after an SP restart,
 * which unloads every app).
 * @return the property listing's result: 0, or -1. */
VEKAR_EXPORT int vekar_reset_all_app_loaded_prop(void);
/** @brief The listing callback of vekar_reset_all_app_loaded_prop(): writes
 * "0" to a property whose name contains "vendor.vekar.load".
 * @param prop_name the property's name (null is ignored).
 * @param value its value (null is ignored).
 * @param cookie unused. */
VEKAR_EXPORT void prop_list_callback(const char* prop_name, const char* value, void* cookie);

/* ---- IAR hooks around the load ---- */

/**
 * @brief The IAR check before a load (called by vekar_load_app_from_buffer()).
 *
 * With IAR activated, checks the image's SHA-256 against the stored hash
 * (except for the platform's non-UEFI app) and reads the stored CMAC into
 * @p cmac. A refused image's hash and hash segment are recorded as pending,
 * for the next update check. Takes no lock; reads and writes IAR database
 * files.
 *
 * @param file_name the image's IAR name.
 * @param image the image.
 * @param image_size its size.
 * @param cmac 16 bytes: the stored CMAC (untouched when IAR is not
 *        activated).
 * @return 0: the load may go on.
 * @retval -EINVAL a null argument, a hash that differs from the stored one,
 *         or a firmware name that cannot be read.
 * @retval -ENOENT no stored hash or CMAC of the right size.
 * @retval -EFAULT the image could not be hashed.
 */
VEKAR_EXPORT int iar_handle_pre_app_load(const char* file_name, const uint8_t* image, uint64_t image_size,
                                         uint8_t* cmac);

/**
 * @brief The IAR step after a load: with IAR activated and the SP's IAR
 * error (-15), stores the CMAC the SP calculated when it differs from the
 * one sent.
 * @param file_name the image's IAR name.
 * @param stored_cmac the CMAC sent (16 bytes).
 * @param calc_cmac the CMAC the SP calculated (16 bytes).
 * @param error_code the SP kernel's error code.
 * @return 0 (also when nothing needed storing).
 * @retval -EINVAL a null argument.
 * @retval -EFAULT an all-zero calculated CMAC (nothing stored).
 * @retval other the failure of the store (iar_db_store_image_cmac()).
 */
VEKAR_EXPORT int iar_handle_post_app_load(const char* file_name, const uint8_t* stored_cmac,
                                          const uint8_t* calc_cmac, int32_t error_code);

/**
 * @brief Whether @p app_name is the platform's non-UEFI app ("macch"
 * followed by the two firmware characters).
 * @param app_name the image name.
 * @param is_gex set to 1 or 0 (on 0).
 * @return 0.
 * @retval -EINVAL a null argument, or the firmware name cannot be read.
 */
VEKAR_EXPORT int is_non_uefi_gex_app(const char* app_name, uint8_t* is_gex);

VEKAR_EXTERN_C_END

#endif
