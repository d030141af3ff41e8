# Shared part of the cross toolchains: Debian's cross compiler for TOV_CROSS_TRIPLET and
# the target's libraries from Debian's multiarch (libssl-dev:<arch> and the like, in
# /usr/lib/TOV_CROSS_MULTIARCH with the headers in /usr/include). The test programs run
# under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), so ctest works as on the build machine.
# Included by the per-target files beside this one, which set:
#   TOV_CROSS_TRIPLET    the compiler's prefix (aarch64-linux-gnu)
#   TOV_CROSS_MULTIARCH  the multiarch folder of the target's libraries (aarch64-linux-gnu)
#   TOV_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR (aarch64)
#   TOV_CROSS_EMULATOR   the qemu-user command, as a list
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TOV_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${TOV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOV_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TOV_CROSS_MULTIARCH})
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOV_CROSS_EMULATOR})

# Libraries and packages of the target only; programs (pkg-config, the emulator) of the
# build machine. The multiarch folders are below /usr, which stays a search root;
# /usr/<triplet> holds the cross compiler's own C library.
set(CMAKE_FIND_ROOT_PATH /usr/${TOV_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TOV_CROSS_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)

# A target's libssl-dev that could not be installed beside the build machine's (multiarch
# wants equal versions) is unpacked by scripts/cross into a folder of its own, named by the
# environment's TOV_CROSS_SYSROOT: searched first, with libcrypto linked statically, so
# that the programs need nothing from it at run time.
if(DEFINED ENV{TOV_CROSS_SYSROOT})
  list(PREPEND CMAKE_FIND_ROOT_PATH $ENV{TOV_CROSS_SYSROOT})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(CMAKE_C_FLAGS_INIT "-isystem $ENV{TOV_CROSS_SYSROOT}/usr/include/${TOV_CROSS_MULTIARCH}")
  set(CMAKE_CXX_FLAGS_INIT "-isystem $ENV{TOV_CROSS_SYSROOT}/usr/include/${TOV_CROSS_MULTIARCH}")
endif()
