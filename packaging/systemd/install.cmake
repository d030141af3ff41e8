# Installs the service unit, its settings file and the check the unit runs before the miner
# (<prefix>/lib/tov-qel-engine/check-settings). Runs at install time, when the prefix is
# final: the unit names the installed miner, check and settings file by their full paths, and
# the settings file goes to /etc/default for a /usr prefix (the package), to
# <prefix>/etc/default otherwise. Set by the caller: TOV_SYSTEMD_SOURCE_DIR,
# TOV_SYSTEMD_BINARY_DIR, TOV_BINDIR (relative to the prefix). file(INSTALL) adds DESTDIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc_dir "/etc")
else()
  set(etc_dir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(TOV_ENV_FILE "${etc_dir}/default/tov-qel-engine")
set(TOV_MINER "${CMAKE_INSTALL_PREFIX}/${TOV_BINDIR}/tov-qel-engine")
set(TOV_CHECK_DIR "${CMAKE_INSTALL_PREFIX}/lib/tov-qel-engine")
set(TOV_CHECK "${TOV_CHECK_DIR}/check-settings")
configure_file("${TOV_SYSTEMD_SOURCE_DIR}/tov-qel-engine.service.in"
  "${TOV_SYSTEMD_BINARY_DIR}/tov-qel-engine.service" @ONLY)
configure_file("${TOV_SYSTEMD_SOURCE_DIR}/tov-qel-engine.env"
  "${TOV_SYSTEMD_BINARY_DIR}/tov-qel-engine" COPYONLY)
file(INSTALL "${TOV_SYSTEMD_BINARY_DIR}/tov-qel-engine.service"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(INSTALL "${TOV_SYSTEMD_BINARY_DIR}/tov-qel-engine"
  DESTINATION "${etc_dir}/default")
file(INSTALL "${TOV_SYSTEMD_SOURCE_DIR}/check-settings"
  DESTINATION "${TOV_CHECK_DIR}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
