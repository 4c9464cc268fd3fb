// The fixed channel names of the secure processor's driver and applications.
#pragma once

namespace vekar {

// The driver's own control channel; callers may not register it.
inline constexpr char kControlChName[] = "vekar";
// The SP kernel application.
inline constexpr char kSpKernelChName[] = "sp_kernel";
// The SP's system service application.
inline constexpr char kCryptoAppChName[] = "cryptoapp";
// The SP's non-volatile memory / IAR service.
inline constexpr char kSpNvmChName[] = "sp_nvm";

}  // namespace vekar
