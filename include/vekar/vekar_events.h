#ifndef VEKAR_EVENTS_H
#define VEKAR_EVENTS_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

VEKAR_EXTERN_C_END

#endif
