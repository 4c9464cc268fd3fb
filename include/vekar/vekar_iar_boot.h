/**
 * @file vekar_iar_boot.h
 * @brief IAR engine: this side's IAR state, the SP's IAR status, recovery of a lost
 * IAR database, and the boot check of the CMACs that the SP published for its
 * firmware and the apps packed with it.
 *
 * None of these takes a lock: recovery, the boot check, activation and the
 * image update check write the same files and process-wide data, and callers
 * must not run two of them at the same time in one process. The SP queries
 * block: iar_get_status() up to about 6 s (the SP side, then the answer),
 * iar_is_recovery_needed() as a health check (vekar_services.h). None is
 * meant for a restart callback.
 *
 * @par At every boot, once the SP link is up
 * @code
 * if (iar_is_recovery_needed()) iar_perform_recovery();   // database lost
 * if (iar_is_iar_state_activated()) iar_check_kiv_pbl_ce();
 * @endcode
 */
#ifndef VEKAR_IAR_BOOT_H
#define VEKAR_IAR_BOOT_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/** Marks the status word of iar_get_status when the SP did not answer. */
#define IAR_STATUS_UNKNOWN 0xDEADBEEFu

/** 1 when this side's IAR state is IAR_STATE_ACTIVATED, else 0 (also when the
 * state cannot be read). */
VEKAR_EXPORT int iar_is_iar_state_activated(void);

/** Asks the SP's IAR service for its status word (bits 16 to 23: the SP's own
 * IAR state). 0 with the word in *status; -EINVAL for a null pointer (nothing
 * stored); otherwise -EFAULT with IAR_STATUS_UNKNOWN stored. */
VEKAR_EXPORT int iar_get_status(uint32_t* status);

/** 1 when this side is not activated (or cannot read its state) while the SP's
 * health check reports the SP activated; else 0, also on any failure. */
VEKAR_EXPORT int iar_is_recovery_needed(void);

/** Rebuilds this side's IAR database without the SP: creates missing database
 * directories (mode 0770), copies the current firmware and the platform's
 * non-UEFI app into the database, gives every image placeholder records
 * (which the boot check and the post-load hook later replace with the SP's
 * CMACs; a placeholder never replaces a real record in the KIV NVM
 * directory) and, last, writes IAR_STATE_ACTIVATED, so that an unfinished
 * recovery is still needed and the next run finishes it. 0, or the negative
 * result of the first failing step (nothing is undone). */
VEKAR_EXPORT int iar_perform_recovery(void);

/** The boot check: records end of life when the SP reports it, then stores
 * the SP's published CMAC of every image whose stored one differs and, when
 * anything was stored, refreshes the database's second location and hands
 * the stored CMACs to the utility device. 0; -EINVAL when IAR is not
 * activated or the firmware CMAC cannot be read; or the failing step's
 * negative result, also that of a CMAC that could not be stored (what was
 * stored stays; the next boot check stores again). */
VEKAR_EXPORT int iar_check_kiv_pbl_ce(void);

/** Hands the stored CMACs of the firmware, the four packed platform apps and
 * uefi0 to uefi2 (absent ones zero) to the utility device. 0; -EINVAL when IAR
 * is not activated or a record has the wrong size; or the negative result of
 * the failing read or device command. */
VEKAR_EXPORT int iar_load_kiv_firmware_cmac(void);

VEKAR_EXTERN_C_END

#endif
