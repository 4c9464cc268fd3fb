/**
 * @file vekar_events.h
 * @brief The utility device /dev/tevo_utils: SP events, the SSR setting, and
 * the wait for the SP link after a firmware load.
 *
 * Events are numbered: 0 PIL called (the SP's firmware loader ran; the SP
 * signals it at the end of every boot), 1 NVM ready, 2 KIV ready, 6 KIV power
 * down, 7 KIV power up; other numbers reach the driver unchanged. An event
 * stays signalled for the rest of the SP's boot; a restart clears every
 * event.
 *
 * @par Threads and locks
 * No lock and no shared state: each call opens the device, issues one command
 * and closes it, so calls of several threads run independently and a wait
 * blocks only its own thread. Each call first waits up to about 10 s for the
 * device node when it is missing (-ETIMEDOUT after that). All may be called
 * from a restart callback; the waits block it, though.
 *
 * @par Results of the event calls
 * | driver status | wait, signal | query |
 * |---|---|---|
 * | signalled (0xAAAA) | 0 | 1 |
 * | time-out (0xEEE1) | -ETIMEDOUT | -ETIMEDOUT |
 * | aborted (0xEEE2) | -ECANCELED | -ECANCELED |
 * | not signalled (0xFFFF) | -EFAULT | 0 |
 * | any other | -EFAULT | -EFAULT |
 * Besides these: -ETIMEDOUT when the device node did not appear within about
 * 10 s, the negated errno of the open, or of the command (-EINTR when a
 * signal interrupts a wait).
 */
#ifndef VEKAR_EVENTS_H
#define VEKAR_EVENTS_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/**
 * @brief Waits until an event is signalled, or the time-out passes.
 * @param event_id the event number.
 * @param timeout the time-out in seconds, passed to the driver unchanged (the
 *        utility driver's unit; vekar_wait_for_sp_link_up() passes 30). 0
 *        answers at once: 0 when the event is signalled, else -ETIMEDOUT.
 * @return 0 when the event is signalled; otherwise as the table in the file's
 *         description.
 */
VEKAR_EXPORT int vekar_wait_for_event(uint32_t event_id, uint32_t timeout);

/**
 * @brief Signals an event (it stays signalled until the SP restarts) and
 * wakes its waiters.
 * @param event_id the event number.
 * @return 0, or as the table in the file's description.
 */
VEKAR_EXPORT int vekar_signal_event(uint32_t event_id);

/**
 * @brief Whether an event is signalled now. Does not wait.
 * @param event_id the event number.
 * @return 1 signalled, 0 not (logged as an error all the same), or a
 *         negative value as the table in the file's description.
 */
VEKAR_EXPORT int vekar_is_event_signaled(uint32_t event_id);

/** @brief vekar_wait_for_event(0, timeout): the PIL-called event.
 * @param timeout seconds. @return as vekar_wait_for_event(). */
VEKAR_EXPORT int vekar_wait_for_pil_called(uint32_t timeout);
/** @brief vekar_wait_for_event(1, timeout): NVM ready.
 * @param timeout seconds. @return as vekar_wait_for_event(). */
VEKAR_EXPORT int vekar_wait_for_nvm_ready(uint32_t timeout);
/** @brief vekar_wait_for_event(2, timeout): KIV ready.
 * @param timeout seconds. @return as vekar_wait_for_event(). */
VEKAR_EXPORT int vekar_wait_for_kiv_ready(uint32_t timeout);
/** @brief vekar_signal_event(0). @return as vekar_signal_event(). */
VEKAR_EXPORT int vekar_signal_pil_called(void);
/** @brief vekar_signal_event(1). @return as vekar_signal_event(). */
VEKAR_EXPORT int vekar_signal_nvm_ready(void);
/** @brief vekar_signal_event(2). @return as vekar_signal_event(). */
VEKAR_EXPORT int vekar_signal_kiv_ready(void);

/**
 * @brief Sets whether an SP restart should crash the device.
 * @param disable_ssr true: a restart crashes the device (passed as 1);
 *        false: the SP restarts by itself (0).
 * @return the driver's result (0 or more); -ETIMEDOUT when the device node
 *         did not appear; the negated errno of the open or of the command.
 */
VEKAR_EXPORT int vekar_set_ssr_state(bool disable_ssr);

/**
 * @brief Waits for the PIL-called event (up to 30 s), then up to about 5 s
 * (checks 100 ms apart) for the SP link to be up. Use it after a restart
 * before reconnecting. Blocks up to about 35 s; takes no lock.
 * @return true when the link is up; false on any failure (the reason is in
 *         the log).
 */
VEKAR_EXPORT bool vekar_wait_for_sp_link_up(void);

VEKAR_EXTERN_C_END

#endif
