# CPACK_DEBIAN_PACKAGE_ARCHITECTURE: the Debian architecture of the processor the build is
# for (the target's in a cross build, so that an aarch64 build makes ..._arm64.deb), from
# CMAKE_SYSTEM_PROCESSOR. Left unset for a processor not named here; cpack then asks dpkg
# for the build machine's.
set(TOV_DEBIAN_ARCH "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(TOV_DEBIAN_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(TOV_DEBIAN_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(TOV_DEBIAN_ARCH armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
  set(TOV_DEBIAN_ARCH i386)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(s390x|ppc64el|riscv64|mips64el)$")
  set(TOV_DEBIAN_ARCH ${CMAKE_SYSTEM_PROCESSOR})
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "ppc64le")
  set(TOV_DEBIAN_ARCH ppc64el)
endif()
if(TOV_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TOV_DEBIAN_ARCH})
endif()
