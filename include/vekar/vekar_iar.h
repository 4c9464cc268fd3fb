/*
 * IAR engine: activation of insider-attack resistance with the SP's IAR
 * service on the channel "sp_nvm".
 *
 * Activation announces a shared DMA buffer to the SP, finds every SP image
 * (the firmware file with the platform's UEFI apps and any 3rd-party UEFI apps
 * packed after them, the platform's non-UEFI app, and the caller's 3rd-party
 * apps), records their hashes and copies in the IAR database, has the SP
 * compute one CMAC per image, stores those CMACs, activates the SP and records
 * the IAR state as activated. It runs only from IAR_STATE_DISABLED, so it
 * never runs twice; it takes no lock and must not run concurrently with
 * another activation or the image update check in the same process.
 */
#ifndef VEKAR_IAR_H
#define VEKAR_IAR_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/* IAR states, as the IAR state file holds them. Only 3 counts as activated. */
#define IAR_STATE_DISABLED 0
#define IAR_STATE_INITIALIZED 1
#define IAR_STATE_ACTIVATED 3
#define IAR_STATE_EOL 7

/* Status word of a command the SP's IAR service accepted. */
#define IAR_STATUS_SUCCESS 0x14D8u

/* Work buffers of the IAR engine: one image file, one hash segment, and the
 * DMA buffer shared with the SP's IAR service. */
#define IAR_WORK_BUF_SIZE 0x14E000u
#define IAR_SHARED_BUF_SIZE 0x16000u
/* Images (hash segments) that fit in one shared buffer. */
#define IAR_MAX_SEGMENTS 11

/* Activates IAR with the caller's 3rd-party apps: `paths` and `names` are
 * arrays of `count` NUL-terminated strings (the image files and the names
 * their records are filed under), or all three are absent (null, null, 0).
 * Returns 0 when IAR is activated; a negated errno value (-EINVAL for a bad
 * app list or a state other than IAR_STATE_DISABLED, -ENOENT for a missing
 * app file, -ENOMEM, -EFAULT for a failed command exchange); or the SP's
 * status word when it refused INIT, SET_BUF or ACTIVATE (possibly positive)
 * or answered CALC_CMAC with a negative one. A run that fails after the SP
 * took INIT leaves the state at IAR_STATE_INITIALIZED. */
VEKAR_EXPORT int iar_activate_ex(const char** paths, const char** names, uint32_t count);

/* iar_activate_ex(NULL, NULL, 0). */
VEKAR_EXPORT int iar_activate(void);

VEKAR_EXTERN_C_END

#endif
