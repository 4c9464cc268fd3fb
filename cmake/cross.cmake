# Shared by the ARM toolchain files (aarch64.cmake, armhf.cmake): a cross build
# with Debian's cross compilers against the target's multiarch packages
# (dpkg --add-architecture; libssl-dev:ARCH, libgtest-dev:ARCH, ...), whose
# programs run under qemu-user, named by CMake's cross-compiling emulator so
# that no binfmt handler is needed. The includer sets VEKAR_CROSS_TRIPLE and
# VEKAR_CROSS_QEMU first, and may choose the compilers (else the cross g++).
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${VEKAR_CROSS_TRIPLE}-gcc)
  set(CMAKE_CXX_COMPILER ${VEKAR_CROSS_TRIPLE}-g++)
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${VEKAR_CROSS_TRIPLE})

# Headers and libraries of the target only; programs (ninja, the host's
# tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VEKAR_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config (FindOpenSSL, FindGTest ask it) answers for the target, and
# the host's own libraries are never taken.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VEKAR_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE vekar_host_multiarch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(vekar_host_multiarch)
  list(APPEND CMAKE_IGNORE_PATH /usr/lib/${vekar_host_multiarch} /lib/${vekar_host_multiarch})
endif()

# Every target program (the tests, their discovery, the tools the tests run)
# starts under the user-mode emulator, named here so that no binfmt handler is
# needed. It finds the target's loader and libraries through the multiarch
# packages (libc6:ARCH, libstdc++6:ARCH), not QEMU_LD_PREFIX: that prefix
# would also redirect the programs' own look at "/" (the sandbox lists the
# host's top-level directories).
find_program(VEKAR_CROSS_QEMU_PATH ${VEKAR_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEKAR_CROSS_QEMU_PATH})
