/**
 * @file vekar_elf.h
 * @brief ELF image inspection: SP application and firmware images are 32-bit
 * little-endian ARM ELF files.
 *
 * These routines validate an image held in the caller's buffer and copy one
 * segment out of it, chosen by program-header type and flags;
 * "double-signed" images (an outer ELF of at most 4 program headers whose
 * loadable segment holds a whole inner image) are unwrapped. None of them
 * keeps state or takes a lock: they may run on any thread at any time, and
 * nothing they read lies outside the sizes given.
 *
 * @code
 * uint8_t seg[IAR_SEG_BUF_SIZE];
 * int n = get_segment_from_elf_ex(image, image_size, seg, sizeof seg, 0, HASH_SEG_FLAGS);
 * if (n > 0) { ... the image's hash segment, n bytes ... }
 * @endcode
 */
#ifndef VEKAR_ELF_H
#define VEKAR_ELF_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/** Program-header flags of the inner image of a double-signed image (type
 * 1). */
#define INNER_ELF_SEG_FLAGS 0x08000005u
/** Program-header flags of the hash segment (type 0). */
#define HASH_SEG_FLAGS 0x02000000u

/**
 * @brief Validates an ELF header.
 * @param elf the image.
 * @param elf_size its size in bytes.
 * @return 0 when the header is a valid 32-bit little-endian ARM header whose
 *         program-header table (at most 16 entries of 32 bytes) lies inside
 *         the @p elf_size bytes at @p elf.
 * @retval -EINVAL otherwise (a null pointer included).
 */
VEKAR_EXPORT int check_elf_header(const uint8_t* elf, uint64_t elf_size);

/**
 * @brief The number of program headers.
 * @param elf the image. @param elf_size its size in bytes.
 * @return e_phnum (0 to 16) of a valid header.
 * @retval -EINVAL an invalid header.
 */
VEKAR_EXPORT int get_elf_phnum(const uint8_t* elf, uint64_t elf_size);

/**
 * @brief Whether the image is double signed.
 * @param elf the image. @param elf_size its size in bytes.
 * @param double_signed set to 1 when the image has fewer than 5 program
 *        headers, else to 0.
 * @return 0.
 * @retval -EINVAL an invalid header or a null pointer (flag untouched).
 */
VEKAR_EXPORT int is_double_signed_image(const uint8_t* elf, uint64_t elf_size, uint8_t* double_signed);

/**
 * @brief Copies the segment of the last program header whose type and flags
 * equal @p p_type and @p p_flags.
 * @param elf the image. @param elf_size its size in bytes.
 * @param seg where the segment is copied.
 * @param seg_size room in @p seg, bytes.
 * @param p_type the program-header type (0 for the hash segment).
 * @param p_flags the program-header flags (HASH_SEG_FLAGS).
 * @return the segment's size (above 0).
 * @retval -EINVAL an invalid header, no such segment, an empty one, one that
 *         lies outside the image or does not fit @p seg_size.
 */
VEKAR_EXPORT int get_segment_from_elf(const uint8_t* elf, uint64_t elf_size, uint8_t* seg, uint64_t seg_size,
                                      uint32_t p_type, uint32_t p_flags);

/**
 * @brief As get_segment_from_elf(), but a double-signed image is unwrapped
 * first and the segment sought in its inner image.
 * @param elf the image. @param elf_size its size in bytes.
 * @param seg where the segment is copied. @param seg_size room in @p seg.
 * @param p_type the program-header type. @param p_flags the flags.
 * @return the segment's size.
 * @retval -EINVAL as get_segment_from_elf(), for the outer or inner image.
 * @retval -ENOMEM the inner image's buffer could not be allocated.
 */
VEKAR_EXPORT int get_segment_from_elf_ex(const uint8_t* elf, uint64_t elf_size, uint8_t* seg, uint64_t seg_size,
                                         uint32_t p_type, uint32_t p_flags);

VEKAR_EXTERN_C_END

#endif
