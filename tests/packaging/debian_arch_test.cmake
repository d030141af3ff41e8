# The Debian architecture a package is built for follows the processor of the build's
# target (CMAKE_SYSTEM_PROCESSOR, the toolchain's in a cross build), never the build
# machine's: each processor name a toolchain may give, and the architecture it must map to.
#   cmake -DSOURCE_DIR=... -P debian_arch_test.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
  "x86_64=amd64" "AMD64=amd64" "aarch64=arm64" "arm64=arm64" "armv7l=armhf" "arm=armhf"
  "i686=i386" "i386=i386" "x86=i386" "s390x=s390x" "ppc64le=ppc64el" "riscv64=riscv64"
  "sparc64=")
foreach(case IN LISTS cases)
  string(REPLACE "=" ";" pair "${case}")
  list(GET pair 0 CMAKE_SYSTEM_PROCESSOR)
  list(LENGTH pair n)
  set(want "")
  if(n GREATER 1)
    list(GET pair 1 want)
  endif()
  unset(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  include(${SOURCE_DIR}/cmake/debian-arch.cmake)
  if(NOT "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" STREQUAL "${want}")
    message(FATAL_ERROR "processor ${CMAKE_SYSTEM_PROCESSOR}: architecture "
                        "\"${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}\", want \"${want}\"")
  endif()
endforeach()
message(STATUS "the packages' architecture follows the target's processor: OK")
