# Cross build for i686 Linux with Debian's i686-linux-gnu compiler; see debian-cross.cmake.
set(TOV_CROSS_TRIPLET i686-linux-gnu)
set(TOV_CROSS_MULTIARCH i386-linux-gnu)
set(TOV_CROSS_PROCESSOR i686)
set(TOV_CROSS_EMULATOR qemu-i386;-L;/usr/i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
