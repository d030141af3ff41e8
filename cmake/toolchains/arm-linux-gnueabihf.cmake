# Cross build for armv7l Linux with Debian's arm-linux-gnueabihf compiler; see debian-cross.cmake.
set(TOV_CROSS_TRIPLET arm-linux-gnueabihf)
set(TOV_CROSS_MULTIARCH arm-linux-gnueabihf)
set(TOV_CROSS_PROCESSOR armv7l)
set(TOV_CROSS_EMULATOR qemu-arm;-L;/usr/arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
