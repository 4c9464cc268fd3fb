/* Host build of the VM memory-sharing library (libvmmem).
 *
 * Known VMs: "kalt,cp_tevo_hlos_shared" (the SP's VM) and "kalt,hlos" (the
 * application processor's own VM). Sharing a DMA buffer is recorded per
 * buffer; the emulated kernel consults that record (vekar_platform/dma_buf.h). */
#ifndef VEKAR_PLATFORM_VMMEM_H
#define VEKAR_PLATFORM_VMMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VmMem VmMem;
typedef int VmHandle;

/* A new handle, or null. */
VmMem* CreateVmMem(void);
void FreeVmMem(VmMem* vmmem);

/* The VM's identifier (0 or more), or a negated errno value. */
VmHandle FindVmByName(VmMem* vmmem, const char* name);

/* Shares the DMA buffer with `nr` VMs, VM i with permission value perms[i].
 * Returns 0, or a negated errno value. */
int ShareDmabuf(VmMem* vmmem, int dma_buf_fd, const VmHandle* handles, const uint32_t* perms, int nr);

#ifdef __cplusplus
}
#endif

#endif
