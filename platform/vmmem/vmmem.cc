// Host VM memory sharing: records with which VMs each DMA buffer is shared.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <vmmem/vmmem.h>

#include "../dmabuf/kernel_heap.h"
#include "../dmabuf/registry_internal.h"

// The handle holds no shares itself. Those and the call log live in the shared registry under its
// mutex, so what one handle shares is seen through any other.
struct VmMem {
  int magic;
};

namespace {

using vekar_platform::Call;
using vekar_platform::Fn;
using namespace vekar_platform::internal;

constexpr int kVmMemMagic = 0x564D4D48;  // 'VMMH'

bool valid(const VmMem* h) { return h != nullptr && h->magic == kVmMemMagic; }

bool known_vm(int vm) { return vm == vekar_platform::kVmIdSp || vm == vekar_platform::kVmIdHlos; }

}  // namespace

extern "C" VmMem* CreateVmMem(void) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Call call = make_call(Fn::CreateVmMem);
  VmMem* h = nullptr;
  // A failure taken here is still logged, with result 0, and leaves live_vm_handles unchanged.
  if (!take_failure(r, Fn::CreateVmMem)) {
    h = new VmMem{kVmMemMagic};
    ++r.live_vm_handles;
  }
  call.result = h != nullptr ? 1 : 0;
  r.calls.push_back(std::move(call));
  return h;
}

extern "C" void FreeVmMem(VmMem* vmmem) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Logged before the handle is checked, so freeing null still appears in the call log but does
  // not lower live_vm_handles.
  r.calls.push_back(make_call(Fn::FreeVmMem));
  if (!valid(vmmem)) return;
  vmmem->magic = 0;
  delete vmmem;
  --r.live_vm_handles;
}

extern "C" VmHandle FindVmByName(VmMem* vmmem, const char* name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Call call = make_call(Fn::FindVmByName, name);
  int rc;
  // Tested before the arguments, so a pending failure gives -ENODEV even when the name is null.
  if (take_failure(r, Fn::FindVmByName)) {
    rc = -ENODEV;
  } else if (!valid(vmmem) || name == nullptr) {
    rc = -EINVAL;
  } else if (strcmp(name, vekar_platform::kVmNameSp) == 0) {
    rc = vekar_platform::kVmIdSp;
  } else if (strcmp(name, vekar_platform::kVmNameHlos) == 0) {
    rc = vekar_platform::kVmIdHlos;
  } else {
    rc = -ENOENT;
  }
  call.result = rc;
  r.calls.push_back(std::move(call));
  return rc;
}

extern "C" int ShareDmabuf(VmMem* vmmem, int dma_buf_fd, const VmHandle* handles, const uint32_t* perms,
                           int nr) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Call call = make_call(Fn::ShareDmabuf);
  call.fd = dma_buf_fd;
  if (handles != nullptr && perms != nullptr) {
    for (int i = 0; i < nr; ++i) {
      call.vms.push_back(handles[i]);
      call.perms.push_back(perms[i]);
    }
  }
  int rc = 0;
  struct stat st;
  if (take_failure(r, Fn::ShareDmabuf)) {
    rc = -EPERM;
  } else if (!valid(vmmem) || handles == nullptr || perms == nullptr || nr <= 0) {
    rc = -EINVAL;
  } else if (dma_buf_fd < 0 || fstat(dma_buf_fd, &st) != 0) {
    rc = -EBADF;
  } else {
    auto it = r.bufs.find({st.st_dev, st.st_ino});
    if (it == r.bufs.end()) {
      rc = -EINVAL;  // not a DMA buffer
    } else {
      for (int i = 0; i < nr && rc == 0; ++i) {
        if (!known_vm(handles[i])) rc = -EINVAL;
      }
      if (rc == 0) {
        for (int i = 0; i < nr; ++i) {
          bool found = false;
          for (auto& share : it->second.shares) {
            if (share.vm == handles[i]) {
              share.perm = perms[i];
              found = true;
            }
          }
          if (!found) it->second.shares.push_back({handles[i], perms[i]});
        }
        // A kernel buffer tells every process holding it that it is shared.
        if (it->second.kernel && vekar_platform::shared_with(it->second, vekar_platform::kVmIdSp)) {
          relabel_kernel_buffer(dma_buf_fd, it->second.heap, true);
        }
      }
    }
  }
  call.result = rc;
  r.calls.push_back(std::move(call));
  return rc;
}
