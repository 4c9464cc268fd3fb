/**
 * @file vekar_types.h
 * @brief Shared definitions of the libvekar public interface: the C/C++
 * linkage brackets, the export macro and the one fixed buffer size that
 * several parts of the interface share.
 *
 * Every other public header includes this one; a caller includes
 * `<vekar.h>` (all of them) or the part it needs.
 */
#ifndef VEKAR_TYPES_H
#define VEKAR_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/** Opens the C-linkage block of a public header (empty in C). */
#define VEKAR_EXTERN_C_BEGIN extern "C" {
/** Closes the C-linkage block of a public header (empty in C). */
#define VEKAR_EXTERN_C_END }
#else
/** Opens the C-linkage block of a public header (empty in C). */
#define VEKAR_EXTERN_C_BEGIN
/** Closes the C-linkage block of a public header (empty in C). */
#define VEKAR_EXTERN_C_END
#endif

/** The one export macro: only names marked with it are visible from
 * libvekar.so. */
#define VEKAR_EXPORT __attribute__((visibility("default")))

#ifdef IAR_SEG_BUF_SIZE
#error "IAR_SEG_BUF_SIZE is fixed by libvekar and must not be defined by its callers"
#endif
/** One hash segment, in bytes: the size of every hash-segment buffer the
 * library fills (the IAR engine's and the update check's, and the buffer of
 * iar_db_get_image_hash_seg()). It is fixed: the library writes up to this
 * many bytes, so a caller cannot choose a smaller one, and a caller's own
 * definition of the name is refused at compile time. */
#define IAR_SEG_BUF_SIZE 8192

#endif
