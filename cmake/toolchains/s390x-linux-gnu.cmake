# Cross build for s390x Linux with Debian's s390x-linux-gnu compiler; see debian-cross.cmake.
set(TOV_CROSS_TRIPLET s390x-linux-gnu)
set(TOV_CROSS_MULTIARCH s390x-linux-gnu)
set(TOV_CROSS_PROCESSOR s390x)
set(TOV_CROSS_EMULATOR qemu-s390x;-cpu;max;-L;/usr/s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
