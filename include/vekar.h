/**
 * @file vekar.h
 * @brief libvekar: the user-space library through which vendor daemons work
 * with the secure processor (SP): channels, DMA buffers, app loading, link
 * state and restart notification, SP events, system parameters and data, and
 * insider-attack resistance (IAR).
 *
 * C ABI (the headers are valid C11 and C++). Results are 0 or a positive
 * count on success and a negated errno value on failure, unless a function
 * says otherwise; registration returns a handle or null, queries return a
 * boolean. Diagnostics, including the reason for every refusal, go to the
 * system log (tags "vekarlib", "iarlib", "iardb").
 *
 * The library has no initialisation or shutdown call. The first command to
 * the control device waits up to about 10 s for each of the device nodes
 * /dev/sp_kernel and /dev/vekar and opens /dev/vekar for the life of the
 * process. Every call runs on the caller's thread, except the restart
 * callbacks, which run on the library's notification thread.
 *
 * This header includes every part:
 * - vekar_transport.h: channels, messaging, link state and restart;
 * - vekar_dma.h: shared DMA buffers and modified messages;
 * - vekar_events.h: SP events and the utility device;
 * - vekar_services.h: the system service, health checks, SP reset;
 * - vekar_app_load.h: app loading and its IAR hooks;
 * - vekar_elf.h: ELF image inspection;
 * - vekar_iar.h, vekar_iar_boot.h, vekar_iar_update.h: the IAR engine;
 * - vekar_iar_db.h: the IAR database.
 */
#ifndef VEKAR_H
#define VEKAR_H

#include "vekar/vekar_types.h"
#include "vekar/vekar_transport.h"
#include "vekar/vekar_events.h"
#include "vekar/vekar_dma.h"
#include "vekar/vekar_elf.h"
#include "vekar/vekar_iar_db.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_app_load.h"
#include "vekar/vekar_services.h"
#include "vekar/vekar_iar_boot.h"
#include "vekar/vekar_iar_update.h"

#endif
