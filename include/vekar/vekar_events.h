/* The utility device: SP events, the SSR setting, and the wait for the SP link
 * after a firmware load. */
#ifndef VEKAR_EVENTS_H
#define VEKAR_EVENTS_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/* Event numbers: 0 PIL called, 1 NVM ready, 2 KIV ready, 6 KIV power down,
 * 7 KIV power up. Wait and signal return 0 when the event is signalled; the
 * query returns 1 when signalled and 0 when not; otherwise -ETIMEDOUT,
 * -ECANCELED, -EFAULT or the device's negated errno. The time-out is passed to
 * the driver unchanged. */
VEKAR_EXPORT int vekar_wait_for_event(uint32_t event_id, uint32_t timeout);
VEKAR_EXPORT int vekar_signal_event(uint32_t event_id);
VEKAR_EXPORT int vekar_is_event_signaled(uint32_t event_id);

VEKAR_EXPORT int vekar_wait_for_pil_called(uint32_t timeout);
VEKAR_EXPORT int vekar_wait_for_nvm_ready(uint32_t timeout);
VEKAR_EXPORT int vekar_wait_for_kiv_ready(uint32_t timeout);
VEKAR_EXPORT int vekar_signal_pil_called(void);
VEKAR_EXPORT int vekar_signal_nvm_ready(void);
VEKAR_EXPORT int vekar_signal_kiv_ready(void);

/* Sets whether an SP restart should crash the device. The driver's result or a
 * negated errno value. */
VEKAR_EXPORT int vekar_set_ssr_state(bool disable_ssr);

/* Waits for the PIL-called event, then up to about 5 s for the SP link. */
VEKAR_EXPORT bool vekar_wait_for_sp_link_up(void);

VEKAR_EXTERN_C_END

#endif
