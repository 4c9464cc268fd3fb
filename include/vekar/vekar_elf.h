#ifndef VEKAR_ELF_H
#define VEKAR_ELF_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

VEKAR_EXTERN_C_END

#endif
