# Where the service's files land for one install prefix. Configure time asks
# for the configured prefix (the daemon's built-in settings path); install
# time asks again for the prefix `cmake --install --prefix` names, so that
# the unit, the example settings and the system user's file agree with where
# the programs went whatever the prefix.
#
#   vizirora_install_layout(<prefix>)
#
# Reads CMAKE_INSTALL_BINDIR and CMAKE_INSTALL_SYSCONFDIR (GNUInstallDirs'
# relative or absolute folders), VIZIRORA_SYSTEMD_UNITDIR and
# VIZIRORA_SYSUSERSDIR (overrides: absolute, or relative to the prefix;
# empty chooses) and VIZIRORA_SYSTEMD_UNITDIR_SYSTEM and
# VIZIRORA_SYSUSERSDIR_SYSTEM (systemd's own folders, empty when unknown).
# Sets in the caller's scope:
#   VIZIRORA_INSTALL_FULL_BINDIR  the programs (where install(TARGETS) puts them)
#   VIZIRORA_INSTALL_CONFDIR      the example settings (FULL_SYSCONFDIR/vizirora)
#   VIZIRORA_INSTALL_SETTINGS     the settings file the unit passes
#   VIZIRORA_INSTALL_UNITDIR      the systemd unit
#   VIZIRORA_INSTALL_SYSUSERSDIR  the sysusers.d file
include(GNUInstallDirs)

function(_vizirora_under_prefix out prefix path)
  if(IS_ABSOLUTE "${path}")
    set(full "${path}")
  else()
    set(full "${prefix}/${path}")
  endif()
  cmake_path(SET full NORMALIZE "${full}")
  string(REGEX REPLACE "(.)/+$" "\\1" full "${full}")
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

# For prefix / or /usr the unit and the user belong in systemd's own
# folders; below any other prefix systemd looks only in /usr/local/lib, so
# another prefix needs the overrides.
function(_vizirora_systemd_dir out prefix override system fallback)
  if(NOT override STREQUAL "")
    _vizirora_under_prefix(dir "${prefix}" "${override}")
  elseif(prefix MATCHES "^/+(usr/*)?$")
    if(NOT system STREQUAL "")
      _vizirora_under_prefix(dir "/" "${system}")
    else()
      set(dir "/usr/${fallback}")
    endif()
  else()
    _vizirora_under_prefix(dir "${prefix}" "${fallback}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

function(vizirora_install_layout prefix)
  # GNUInstallDirs' own rule (prefix /usr keeps its settings in /etc, /opt/x
  # in /etc/opt/x); the macro reads the prefix from this scope.
  set(CMAKE_INSTALL_PREFIX "${prefix}")
  GNUInstallDirs_get_absolute_install_dir(sysconfdir CMAKE_INSTALL_SYSCONFDIR SYSCONFDIR)
  _vizirora_under_prefix(confdir "/" "${sysconfdir}/vizirora")
  # Not GNUInstallDirs' FULL_BINDIR: for prefix / that says /usr/bin while
  # install(TARGETS) puts the programs in /bin.
  _vizirora_under_prefix(bindir "${prefix}" "${CMAKE_INSTALL_BINDIR}")
  _vizirora_systemd_dir(unitdir "${prefix}" "${VIZIRORA_SYSTEMD_UNITDIR}" "${VIZIRORA_SYSTEMD_UNITDIR_SYSTEM}"
    "lib/systemd/system")
  _vizirora_systemd_dir(sysusersdir "${prefix}" "${VIZIRORA_SYSUSERSDIR}" "${VIZIRORA_SYSUSERSDIR_SYSTEM}"
    "lib/sysusers.d")

  set(VIZIRORA_INSTALL_FULL_BINDIR "${bindir}" PARENT_SCOPE)
  set(VIZIRORA_INSTALL_CONFDIR "${confdir}" PARENT_SCOPE)
  set(VIZIRORA_INSTALL_SETTINGS "${confdir}/vizirora_setting.inf" PARENT_SCOPE)
  set(VIZIRORA_INSTALL_UNITDIR "${unitdir}" PARENT_SCOPE)
  set(VIZIRORA_INSTALL_SYSUSERSDIR "${sysusersdir}" PARENT_SCOPE)
endfunction()
