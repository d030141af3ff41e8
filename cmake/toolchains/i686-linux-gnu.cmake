# Cross build for i686 Linux with Debian's i686-linux-gnu compiler; see debian-cross.cmake.
set(TOV_CROSS_TRIPLET i686-linux-gnu)
set(TOV_CROSS_MULTIARCH i386-linux-gnu)
set(TOV_CROSS_PROCESSOR i686)
# qemu 7.2 (Debian 12) emulates VAES on 256-bit registers wrongly (the x86-64 build's own
# tests fail the same way under qemu-x86_64): its "max" processor without VAES keeps the
# aesni and portable paths under test.
set(TOV_CROSS_EMULATOR qemu-i386;-cpu;max,vaes=off;-L;/usr/i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
