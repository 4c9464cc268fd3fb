/*
 * ELF image inspection: SP application and firmware images are 32-bit
 * little-endian ARM ELF files. These routines validate an image held in the
 * caller's buffer and copy one segment out of it, chosen by program-header
 * type and flags; "double-signed" images (an outer ELF of at most 4 program
 * headers whose loadable segment holds a whole inner image) are unwrapped.
 * None of them keeps state.
 */
#ifndef VEKAR_ELF_H
#define VEKAR_ELF_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/* Program-header flags of the inner image of a double-signed image (type 1). */
#define INNER_ELF_SEG_FLAGS 0x08000005u
/* Program-header flags of the hash segment (type 0). */
#define HASH_SEG_FLAGS 0x02000000u

/* 0 when the ELF header is a valid 32-bit little-endian ARM header whose
 * program-header table (at most 16 entries of 32 bytes) lies inside the
 * elf_size bytes at elf; otherwise -EINVAL. */
VEKAR_EXPORT int check_elf_header(const uint8_t* elf, uint64_t elf_size);

/* e_phnum (0 to 16) of a valid header, or -EINVAL. */
VEKAR_EXPORT int get_elf_phnum(const uint8_t* elf, uint64_t elf_size);

/* 0 with *double_signed set to 1 when the image has fewer than 5 program
 * headers, else to 0; -EINVAL (flag untouched) for an invalid header. */
VEKAR_EXPORT int is_double_signed_image(const uint8_t* elf, uint64_t elf_size, uint8_t* double_signed);

/* Copies the segment of the last program header whose type and flags equal
 * p_type and p_flags into seg (seg_size bytes of room). The segment's size
 * (above 0), or -EINVAL. */
VEKAR_EXPORT int get_segment_from_elf(const uint8_t* elf, uint64_t elf_size, uint8_t* seg, uint64_t seg_size,
                                      uint32_t p_type, uint32_t p_flags);

/* As get_segment_from_elf, but a double-signed image is unwrapped first and
 * the segment sought in its inner image. The segment's size, -EINVAL or
 * -ENOMEM. */
VEKAR_EXPORT int get_segment_from_elf_ex(const uint8_t* elf, uint64_t elf_size, uint8_t* seg, uint64_t seg_size,
                                         uint32_t p_type, uint32_t p_flags);

VEKAR_EXTERN_C_END

#endif
