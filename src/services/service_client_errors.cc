// SP error codes and system-data status words to library results.
#include <errno.h>

#include "services/service_client.h"

namespace vekar {

// Codes -3 and -6 and those not listed, positive ones included, share -ENODATA, so callers can't
// tell them apart.
int sp_error_to_errno(int32_t sp_error) {
  switch (sp_error) {
    case 0: return 0;
    case -1: return -ENODEV;
    case -2: return -EINVAL;
    case -3: return -ENODATA;
    case -4: return -EFAULT;
    case -5: return -EACCES;
    case -6: return -ENODATA;
    case -7: return -EOPNOTSUPP;
    case -8: return -EPERM;
    default: return -ENODATA;
  }
}

// The cast makes the unsigned word comparable: 0xFFFFFFFE is -2 and gives -EINVAL.
int sp_sysdata_status_to_errno(uint32_t status) {
  if (status == SP_SYSDATA_READ_OK) return 0;
  return static_cast<int32_t>(status) == -2 ? -EINVAL : -ENODATA;
}

}  // namespace vekar
