/* Channel transport: control-device commands, channels, messaging, link state. */
#ifndef VEKAR_TRANSPORT_H
#define VEKAR_TRANSPORT_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/* Issues one control-device command. Returns the driver's result (0 or more)
 * or a negated errno value; -ENODEV when the device nodes are not ready. */
VEKAR_EXPORT int vekar_ioctl(unsigned long cmd, void* arg);

/* SIGUSR2 handler whose only effect is to make a blocking driver call return. */
VEKAR_EXPORT void vekarlib_signal_handler(int signum);

/* Link state and SP subsystem restart. */
VEKAR_EXPORT bool vekar_is_sp_subsystem_link_up(void);
VEKAR_EXPORT int vekar_enable_ssr(void);
VEKAR_EXPORT int vekar_restart_sp_subsystem(void);

VEKAR_EXTERN_C_END

#endif
