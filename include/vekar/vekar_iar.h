/**
 * @file vekar_iar.h
 * @brief IAR engine: activation of insider-attack resistance with the SP's IAR
 * service on the channel "sp_nvm".
 *
 * Activation announces a shared DMA buffer to the SP, finds every SP image
 * (the firmware file with the platform's UEFI apps and any 3rd-party UEFI apps
 * packed after them, the platform's non-UEFI app, and the caller's 3rd-party
 * apps), records their hashes and copies in the IAR database, has the SP
 * compute one CMAC per image, stores those CMACs, activates the SP and records
 * the IAR state as activated. Everything that can fail without the SP (the
 * files, the names, the inventory's records, room on the database
 * partitions) is done before INIT. It starts from IAR_STATE_DISABLED and,
 * after a run that ended past INIT, from IAR_STATE_INITIALIZED, where it asks
 * the SP for its state (GET_STATUS) and finishes the earlier run; once
 * activated it never runs again. It takes no lock and must not run concurrently with
 * another activation, recovery, the boot check or the image update path in
 * the same process, nor in two processes at once.
 *
 * @par Blocking
 * Activation hashes and copies every image (a few MiB of file I/O) and makes
 * five exchanges with the IAR service, each waiting up to 5 s for its answer
 * (and up to about 1 s for the SP side). Run it on a thread that may block,
 * never from a restart callback.
 *
 * @code
 * const char* paths[] = {"/vendor/firmware_mnt/image/sampleapp1.sig"};
 * const char* names[] = {"sampleapp1"};
 * int r = iar_activate_ex(paths, names, 1);   // once per device, from state 0
 * @endcode
 */
#ifndef VEKAR_IAR_H
#define VEKAR_IAR_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/** IAR state: not activated (the only state activation starts from). The IAR
 * states are kept in the IAR state file; only IAR_STATE_ACTIVATED counts as
 * activated. */
#define IAR_STATE_DISABLED 0
/** IAR state: the SP took INIT, activation has not completed. */
#define IAR_STATE_INITIALIZED 1
/** IAR state: activated; the app-load hooks and the boot check work. */
#define IAR_STATE_ACTIVATED 3
/** IAR state: end of life, recorded by the boot check when the SP reports
 * it. */
#define IAR_STATE_EOL 7

/** Status word of a command the SP's IAR service accepted. */
#define IAR_STATUS_SUCCESS 0x14D8u

/** Size of the IAR engine's work buffer for one image file, bytes (one
 * hash segment: IAR_SEG_BUF_SIZE in vekar_types.h). */
#define IAR_WORK_BUF_SIZE 0x14E000u
/** Size of the DMA buffer shared with the SP's IAR service, bytes. */
#define IAR_SHARED_BUF_SIZE 0x16000u
/** Images (hash segments) that fit in one shared buffer. */
#define IAR_MAX_SEGMENTS 11

/**
 * @brief Activates IAR with the caller's 3rd-party apps.
 *
 * A run that fails (or is killed) after the SP took INIT leaves the state at
 * IAR_STATE_INITIALIZED or IAR_STATE_DISABLED with the SP's own IAR state at
 * 1 (3 after ACTIVATE); the next activation finishes it from there. The
 * database files written so far stay.
 *
 * @param paths @p count image files, NUL-terminated, or null.
 * @param names the @p count names their records are filed under, or null.
 * @param count the number of apps; paths, names and count are all absent
 *        (null, null, 0) for none.
 * @return 0 when IAR is activated.
 * @retval -EINVAL a bad app list, or a state other than IAR_STATE_DISABLED
 *         and IAR_STATE_INITIALIZED (or an SP state it cannot finish from).
 * @retval -ENOENT a missing app file.
 * @retval -ENOSPC a database partition lacks room for the rest of the run
 *         (found before INIT).
 * @retval -ENOMEM an allocation (the shared DMA buffer among them) failed.
 * @retval -EFAULT a failed command exchange with the IAR service (no SP side
 *         within about 1 s, a time-out, a reply of the wrong size).
 * @retval other the SP's status word when it refused INIT, SET_BUF or
 *         ACTIVATE (possibly positive, such as 0x14E1; docs/emulator.md lists
 *         the emulated SP's) or answered CALC_CMAC with a negative one; or
 *         the failing database write's result.
 */
VEKAR_EXPORT int iar_activate_ex(const char** paths, const char** names, uint32_t count);

/** @brief iar_activate_ex(NULL, NULL, 0): activation without 3rd-party apps.
 * @return as iar_activate_ex(). */
VEKAR_EXPORT int iar_activate(void);

VEKAR_EXTERN_C_END

#endif
