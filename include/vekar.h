/*
 * libvekar: the user-space library through which vendor daemons work with the
 * secure processor (SP): channels, DMA buffers, app loading, link state and
 * restart notification, SP events, system parameters and data, and IAR.
 *
 * C ABI. Results are 0 or a positive count on success and a negated errno
 * value on failure, unless a function says otherwise.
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
