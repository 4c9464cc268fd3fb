/**
 * @file vekar_iar_update.h
 * @brief IAR engine: updates of SP images after activation.
 *
 * iar_check_if_fw_update tells whether the SP firmware file differs from the
 * one whose hash the IAR database holds. The update path is two calls around
 * a CMAC calculation that the caller has the SP do:
 *
 *   1. iar_check_kiv_images_update() finds the updated images (the firmware
 *      file and the platform apps and 3rd-party UEFI apps packed in it, the
 *      platform's non-UEFI app, and 3rd-party apps whose new image the
 *      pre-load hook recorded), writes their new hashes and image copies as
 *      pending records, and puts their hash segments into a DMA buffer shared
 *      with the SP's IAR service (announced with SET_BUF).
 *   2. The caller sends CALC_CMAC to the IAR service on "sp_nvm" and takes its
 *      status word.
 *   3. iar_store_new_images_cmac(status) stores the SP's CMACs, promotes the
 *      pending records, moves the UEFI records, hands the firmware CMACs to
 *      the utility device, enables subsystem restart and, after 3 seconds,
 *      resets the SP so that it boots with the new images.
 *
 * Nothing here takes a lock: the update path and activation share
 * process-wide data and must not run at the same time, and only one process
 * may run the update path at a time. Both calls must be made by the same
 * process (the buffer and the names of its segments live in its memory).
 * iar_store_new_images_cmac() blocks for the 3 s before the reset and the
 * reset's wait for the restart (up to about 31 s); the process's channels
 * then see the restart. Neither is meant for a restart callback.
 *
 * @code
 * int n = iar_check_kiv_images_update();
 * if (n > 0 && n <= MAX_UPDATED_APPS) {
 *   vekar_client_info info = {"sp_nvm", NULL};
 *   vekar_client* c = vekar_register_client(&info);
 *   uint32_t cmd = 0x49415243, status = 0;    // CALC_CMAC; the reply is a status word
 *   // (wait for vekar_client_is_server_connected(c) first)
 *   int got = vekar_client_send_message_sync(c, &cmd, 4, &status, 4, 5000);
 *   vekar_unregister_client(c);
 *   if (got == 4) iar_store_new_images_cmac(status);  // 0: stored, SP reset with the new images
 * }
 * @endcode
 */
#ifndef VEKAR_IAR_UPDATE_H
#define VEKAR_IAR_UPDATE_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/** The most images one update carries (one shared buffer). */
#define MAX_UPDATED_APPS 11

/** The shared buffer of the last update check (IAR_SHARED_BUF_SIZE bytes):
 * NULL until a check allocates one; the next check releases it. Owned by the
 * library; read it only between the two calls of the update path. */
VEKAR_EXPORT extern void* g_update_shared_buf;
/** The DMA-buffer descriptor of g_update_shared_buf: -1 until a check
 * allocates one. Owned by the library. */
VEKAR_EXPORT extern int32_t g_update_buf_fd;

/** Whether the installed firmware file differs from the one recorded at
 * activation (a missing stored hash counts as differing): 0 with *updated
 * set; -ENOMEM (*updated untouched); otherwise the negative result of
 * iar_check_if_fw_update_imp. */
VEKAR_EXPORT int iar_check_if_fw_update(bool* updated);

/** The worker of iar_check_if_fw_update: fills new_hash (32 bytes) with the
 * firmware file's SHA-256, name (name_size bytes) with the firmware name,
 * path (path_size bytes) with the firmware file's path and work_buf
 * (IAR_WORK_BUF_SIZE bytes) with the file, and sets *updated. 0; -EINVAL for
 * a null argument, a missing or empty firmware file or one larger than the
 * work buffer; -EMSGSIZE when the path does not fit; the failure of the
 * firmware-name read or of the hashing. *updated is false after a failure. */
VEKAR_EXPORT int iar_check_if_fw_update_imp(uint8_t* new_hash, char* name, size_t name_size, char* path,
                                            size_t path_size, uint8_t* work_buf, bool* updated);

/** The update check. 0 when IAR is not activated (nothing allocated) or
 * nothing was updated; a positive count (1 to MAX_UPDATED_APPS) of updated
 * images whose segments are in the shared buffer; a negated errno value.
 * NOTE: when the SP refuses SET_BUF its status word is returned as it is, and
 * it may be positive: a positive result is a count only when it is at most
 * MAX_UPDATED_APPS (the IAR service's status words are far larger, e.g.
 * IAR_STATUS_SUCCESS is 0x14D8). Failures in the 3rd-party apps step are
 * logged and do not fail the check. */
VEKAR_EXPORT int iar_check_kiv_images_update(void);

/** Stores the CMACs the SP calculated for the last check's buffer and restarts
 * the SP with the new images (waits 3 s before the reset). calc_result is
 * CALC_CMAC's status word. 0; -EINVAL when no check allocated a buffer;
 * calc_result itself when it is not IAR_STATUS_SUCCESS (nothing is changed);
 * -EFAULT when CPU access to the buffer fails; otherwise the result of the
 * first failing step (nothing after it is done). */
VEKAR_EXPORT int iar_store_new_images_cmac(uint32_t calc_result);

VEKAR_EXTERN_C_END

#endif
