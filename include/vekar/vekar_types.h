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

#endif
