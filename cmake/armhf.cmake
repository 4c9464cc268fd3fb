# 32-bit ARM with hard float (Debian armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# Built with clang for the target, as a device builds, with the cross g++'s C
# and C++ libraries (g++-arm-linux-gnueabihf); clang also gives the product
# -Wshorten-64-to-32 here (CMakeLists.txt), so that a size that fits in 64
# bits but not in 32 is caught.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VEKAR_CROSS_TRIPLE arm-linux-gnueabihf)
set(VEKAR_CROSS_QEMU qemu-arm-static)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${VEKAR_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${VEKAR_CROSS_TRIPLE})
# 64-bit file offsets and inode numbers, as the device's C library has them
# on 32-bit ARM: without them glibc's stat() fails with EOVERFLOW on the
# host's file systems.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
