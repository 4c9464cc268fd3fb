#ifndef VEKAR_DMA_H
#define VEKAR_DMA_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

VEKAR_EXTERN_C_END

#endif
