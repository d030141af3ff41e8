# Cross build for aarch64 Linux with Debian's aarch64-linux-gnu compiler; see debian-cross.cmake.
# qemu's "max" processor has the crypto extension, so the tests run the armv8 AES path.
set(TOV_CROSS_TRIPLET aarch64-linux-gnu)
set(TOV_CROSS_MULTIARCH aarch64-linux-gnu)
set(TOV_CROSS_PROCESSOR aarch64)
set(TOV_CROSS_EMULATOR qemu-aarch64;-cpu;max;-L;/usr/aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
