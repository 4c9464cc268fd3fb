/*
 * App loading: an SP application (a 32-bit ARM ELF image of at most 1 MiB,
 * from a file or from memory) is copied into a DMA buffer sized for the image
 * and its swap area, locked to the SP kernel's channel "sp_kernel" and loaded
 * with a modified command. The IAR hooks check the image against the IAR
 * database before the load and record the CMAC the SP calculated after it.
 * A loaded app is remembered in the system property "vendor.vekar.load."
 * followed by its channel name (cut to 31 characters in all).
 */
#ifndef VEKAR_APP_LOAD_H
#define VEKAR_APP_LOAD_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

#define VEKAR_CMD_LOAD_APP 0x4C4F4144u        /* "LOAD", little-endian */
#define VEKAR_APP_NAME_SIZE 16                /* ch_name field of the request */
#define VEKAR_CMAC_SIZE 16
#define VEKAR_MAX_APP_IMAGE_SIZE 0x100000u    /* image or image file */
#define VEKAR_MAX_APP_SWAP_SIZE 0x100000u
#define VEKAR_APP_BUF_ALIGN 0x10000u          /* app buffers are whole 64 KiB units */
#define VEKAR_LOAD_APP_TIMEOUT_MS 9000
#define VEKAR_APP_LOADED_PROP_PREFIX "vendor.vekar.load."
/* The SP kernel's load error for an IAR refusal. */
#define SP_LOAD_IAR_ERROR (-15)

/* The load request (52 bytes, little-endian). Entry 0 of the DMA table sent
 * with it points at app_buf (offset 8). */
typedef struct __attribute__((packed)) vekar_load_app_cmd {
  uint32_t cmd_id;                     /* VEKAR_CMD_LOAD_APP */
  uint32_t image_size;
  uint64_t app_buf;                    /* the app buffer's mapping in the loading process */
  char ch_name[VEKAR_APP_NAME_SIZE];   /* cut to 15 characters */
  uint32_t app_buf_size;
  uint8_t cmac[VEKAR_CMAC_SIZE];       /* stored CMAC; zero when IAR is not activated */
} vekar_load_app_cmd;

/* The reply (20 bytes). */
typedef struct __attribute__((packed)) vekar_load_app_resp {
  int32_t error_code;                  /* 0: loaded */
  uint8_t cmac[VEKAR_CMAC_SIZE];       /* the CMAC the SP calculated for the image */
} vekar_load_app_resp;

/* Loads the image file at file_path (at most 1 MiB) as the app of channel
 * ch_name; the file name without directory and extension is the image's IAR
 * name. As vekar_load_app_from_buffer, or -EINVAL, -ENOMEM, -ENODEV or -errno
 * for a file that cannot be used. */
VEKAR_EXPORT int vekar_load_app(const char* ch_name, const char* file_path);

/* Loads the image in memory. 0 when loaded; -ENOEXEC when the loaded-app
 * property says it is loaded already; a negated errno value; the SP's
 * non-zero error code; or the size of a reply that was not 20 bytes. */
VEKAR_EXPORT int vekar_load_app_from_buffer(const char* ch_name, const char* file_name, const uint8_t* image_buf,
                                            uint64_t image_size);

/* Whether the loaded-app property of ch_name (not null) is set. */
VEKAR_EXPORT bool vekar_is_app_loaded(const char* ch_name);
/* Sets the loaded-app property of ch_name to "1". false for a null name. */
VEKAR_EXPORT bool vekar_set_app_load_status(const char* ch_name);
/* Sets every loaded-app property to "0" (after an SP restart). The property
 * listing's result: 0 or -1. */
VEKAR_EXPORT int vekar_reset_all_app_loaded_prop(void);
/* The listing callback of vekar_reset_all_app_loaded_prop. */
VEKAR_EXPORT void prop_list_callback(const char* prop_name, const char* value, void* cookie);

/* ---- IAR hooks around the load ---- */

/* Before the load: with IAR activated, checks the image's hash against the
 * IAR database (except for the platform's non-UEFI app) and reads the stored
 * CMAC into cmac (16 bytes). 0: the load may go on; -ENOENT, -EINVAL,
 * -EFAULT: refused (the image's hash and hash segment are then recorded as
 * pending). cmac is untouched when IAR is not activated. */
VEKAR_EXPORT int iar_handle_pre_app_load(const char* file_name, const uint8_t* image, uint64_t image_size,
                                         uint8_t* cmac);

/* After the load: with IAR activated and an SP IAR error (-15), stores the
 * CMAC the SP calculated when it differs from the one sent. 0; -EFAULT for an
 * all-zero calculated CMAC; the failure of the store. */
VEKAR_EXPORT int iar_handle_post_app_load(const char* file_name, const uint8_t* stored_cmac,
                                          const uint8_t* calc_cmac, int32_t error_code);

/* 0 with *is_gex set when app_name is the platform's non-UEFI app ("macch"
 * followed by the two firmware characters); -EINVAL when the firmware name
 * cannot be read. */
VEKAR_EXPORT int is_non_uefi_gex_app(const char* app_name, uint8_t* is_gex);

VEKAR_EXTERN_C_END

#endif
