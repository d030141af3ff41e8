# The hardening Debian builds its packages with (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all on Debian 12): position-independent executables,
# a stack protector, checked ("fortified") string and memory functions, format-string
# checks, and relocations read-only after start-up (full RELRO, bind-now). Included from
# the top before any target; on by default, off by default for the sanitizer and fuzz
# builds, whose run-time checks stand in for these. None of the flags touches
# floating-point code generation: the engine's own flags (twfast/CMakeLists.txt) stay in
# force and its digests stay the same.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize" OR TOV_FUZZ)
  set(tov_hardening_default OFF)
else()
  set(tov_hardening_default ON)
endif()
option(TOV_HARDENING "Build with the hardening flags of Debian's packages" ${tov_hardening_default})

if(TOV_HARDENING)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # The checked functions need the optimiser; a debug build goes without them.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
