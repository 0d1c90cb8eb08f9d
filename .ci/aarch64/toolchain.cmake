# Cross-compiling the module for 64-bit ARM Linux on an x86-64 host with
# Debian's g++-aarch64-linux-gnu. The compiler links against its own glibc
# (/usr/aarch64-linux-gnu), which binds exp at GLIBC_2.29 and the other math
# functions at the aarch64 base version GLIBC_2.17, as the host build does at
# GLIBC_2.2.5. The target interpreter runs under qemu-aarch64 and is given to
# CMake as Python_EXECUTABLE; its headers, as Python_INCLUDE_DIR, come from
# Debian's arm64 packages (pyconfig.h differs between architectures).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Only the compiler is cross; every program the build runs is the host's, and
# nothing is searched for under a target root.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
