/* Shared definitions of the libvekar public interface. */
#ifndef VEKAR_TYPES_H
#define VEKAR_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VEKAR_EXTERN_C_BEGIN extern "C" {
#define VEKAR_EXTERN_C_END }
#else
#define VEKAR_EXTERN_C_BEGIN
#define VEKAR_EXTERN_C_END
#endif

/* The one export macro: only names marked with it are visible from libvekar.so. */
#define VEKAR_EXPORT __attribute__((visibility("default")))

/* One hash segment: the size of every hash-segment buffer the library fills
 * (the IAR engine's and the update check's). It is fixed: the library writes
 * up to this many bytes, so a caller cannot choose a smaller one. */
#ifdef IAR_SEG_BUF_SIZE
#error "IAR_SEG_BUF_SIZE is fixed by libvekar and must not be defined by its callers"
#endif
#define IAR_SEG_BUF_SIZE 8192

#endif
