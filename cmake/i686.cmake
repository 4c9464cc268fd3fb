# 32-bit x86 (Debian i386): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i686.cmake
# clang for i686-linux-gnu against the i386 architecture's multiarch packages
# (libc6-dev:i386, libstdc++-12-dev:i386, libgcc-12-dev:i386, libssl-dev:i386;
# never the multilib packages). Its programs run natively on an x86-64 kernel,
# through the kernel's 32-bit compat path: what the VM lane checks.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET i686-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET i686-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# 64-bit file offsets and inode numbers, as on 32-bit ARM.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
