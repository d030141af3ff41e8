# The end of an install, of every component, run after the whole project's install rules
# (packaging/CMakeLists.txt defers it to the end of the top directory). Set by the caller:
# TOV_BINDIR, TOV_LIBDIR (relative to the prefix), TOV_OBJCOPY. Works on what this install
# put under $DESTDIR<prefix>.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
# The component installed, empty for everything; compared with MATCHES, since an install
# script runs with the old policies, where if() reads a quoted "programs" as a variable.
set(component "${CMAKE_INSTALL_COMPONENT}")

# The programs of the component installed: qel-devnode is the component "devnode"
# (package tov-qel-devnode), the others "programs".
set(installed)
if(component MATCHES "^(programs)?$")
  list(APPEND installed tov-qel-engine tidewarp-hash qel-check)
endif()
if(component MATCHES "^(devnode)?$")
  list(APPEND installed qel-devnode)
endif()

# The compilers' .comment sections (their version strings) say nothing to the programs'
# users, and Debian's packages go without them: out of the programs and of the objects in
# the engine's library.
set(files)
foreach(program IN LISTS installed)
  list(APPEND files "${root}/${TOV_BINDIR}/${program}")
endforeach()
if(component MATCHES "^(twfast)?$")
  list(APPEND files "${root}/${TOV_LIBDIR}/libtwfast.a")
endif()
foreach(file IN LISTS files)
  if(NOT EXISTS "${file}")
    continue()
  endif()
  if(NOT TOV_OBJCOPY)
    message(WARNING "no objcopy: ${file} keeps its .comment section")
    break()
  endif()
  execute_process(COMMAND "${TOV_OBJCOPY}" --remove-section=.comment "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOV_OBJCOPY} --remove-section=.comment ${file}: ${status}")
  endif()
endforeach()

# The pkg-config file names the prefix it is installed under, so that its flags read
# -I<prefix>/include and -L<prefix>/<libdir> (a user may still move them with
# --define-variable=prefix=...), never a path climbing out of the pkgconfig folder.
set(pc "${root}/${TOV_LIBDIR}/pkgconfig/twfast.pc")
if((component MATCHES "^(twfast)?$") AND EXISTS "${pc}")
  file(READ "${pc}" text)
  string(REGEX REPLACE "^prefix=[^\n]*" "prefix=${CMAKE_INSTALL_PREFIX}" text "${text}")
  file(WRITE "${pc}" "${text}")
endif()
