# Shared build rules: warnings, sanitizers, the logging/silent twin
# libraries, and where the service's files are installed.

# Warnings always show; only our own test builds (scripts/test.sh) make them
# errors, so a newer compiler's new warning does not stop a user's build.
option(VIZIRORA_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra -Wshadow)
if(VIZIRORA_WERROR)
  add_compile_options(-Werror)
  # g++ 12 at -O3 finds overlapping copies and out-of-bounds moves inside
  # libstdc++'s own inlined string and vector code ("text" + std::string,
  # vector::insert) where there are none; they stay warnings there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options("$<$<CONFIG:Release>:-Wno-error=restrict;-Wno-error=array-bounds>")
  endif()
endif()
find_package(Threads REQUIRED)

# systemd's own folders, used when installing to prefix / or /usr; the
# overrides place the unit and the user's file anywhere (absolute, or
# relative to the install prefix). Empty: chosen by the prefix.
find_package(PkgConfig QUIET)
set(VIZIRORA_SYSTEMD_UNITDIR_SYSTEM "")
set(VIZIRORA_SYSUSERSDIR_SYSTEM "")
if(PkgConfig_FOUND)
  pkg_get_variable(VIZIRORA_SYSTEMD_UNITDIR_SYSTEM systemd systemdsystemunitdir)
  pkg_get_variable(VIZIRORA_SYSUSERSDIR_SYSTEM systemd sysusersdir)
endif()
set(VIZIRORA_SYSTEMD_UNITDIR "" CACHE STRING
  "Where the systemd unit is installed (empty: systemd's folder for prefix /usr, else PREFIX/lib/systemd/system)")
set(VIZIRORA_SYSUSERSDIR "" CACHE STRING
  "Where the sysusers.d file is installed (empty: systemd's folder for prefix /usr, else PREFIX/lib/sysusers.d)")
include(${CMAKE_CURRENT_LIST_DIR}/ViziroraInstallLayout.cmake)
# VIZIRORA_INSTALL_SETTINGS and the rest, for the configured prefix: the
# path compiled into the daemon. dist/ installs for the prefix given at
# install time and warns when the two differ.
vizirora_install_layout("${CMAKE_INSTALL_PREFIX}")

if(VIZIRORA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VIZIRORA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VIZIRORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VIZIRORA_SANITIZE must be '', 'address' or 'thread'")
endif()

if(VIZIRORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VIZIRORA_FUZZ needs clang (CXX=clang++)")
  endif()
  # Everything is instrumented for coverage; only the fuzz targets get the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every library exists twice: NAME logs, NAME_nolog is the same sources with
# VIZIRORA_NOLOG defined, which compiles every log statement away. The silent
# program links only _nolog libraries, so no log text can reach it.
#   vizirora_library(NAME name SOURCES ... [DEPENDS lib ...])
function(vizirora_library)
  cmake_parse_arguments(VL "" "NAME" "SOURCES;DEPENDS" ${ARGN})
  foreach(variant IN ITEMS "" "_nolog")
    set(target ${VL_NAME}${variant})
    add_library(${target} STATIC ${VL_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC Threads::Threads)
    foreach(dep IN LISTS VL_DEPENDS)
      target_link_libraries(${target} PUBLIC ${dep}${variant})
    endforeach()
    if(variant STREQUAL "_nolog")
      target_compile_definitions(${target} PUBLIC VIZIRORA_NOLOG=1)
    endif()
  endforeach()
endfunction()

# The two programs built from the same sources.
#   vizirora_program(NAME name SOURCES ... LIBS lib ...)
# makes NAME (logging libraries) and NAME-nolog (silent libraries).
function(vizirora_program)
  cmake_parse_arguments(VP "" "NAME" "SOURCES;LIBS" ${ARGN})
  foreach(variant IN ITEMS "" "_nolog")
    if(variant STREQUAL "")
      set(target ${VP_NAME})
    else()
      set(target ${VP_NAME}-nolog)
    endif()
    add_executable(${target} ${VP_SOURCES})
    foreach(lib IN LISTS VP_LIBS)
      target_link_libraries(${target} PRIVATE ${lib}${variant})
    endforeach()
  endforeach()
endfunction()

# Resolves an ON/OFF/AUTO choice of an optional part into a plain boolean in
# the caller's scope: AUTO builds it when its package is found (and the part
# it NEEDS is built); ON insists and says what is missing.
#   vizirora_choose(VAR PACKAGE package WHAT text [NEEDS other_var])
function(vizirora_choose var)
  cmake_parse_arguments(VC "" "PACKAGE;WHAT;NEEDS" "" ${ARGN})
  string(TOUPPER "${${var}}" choice)
  if(choice STREQUAL "AUTO")
    set(result ON)
    if(VC_NEEDS AND NOT ${VC_NEEDS})
      set(result OFF)
      message(STATUS "${VC_WHAT}: not built (${VC_NEEDS} is off)")
    else()
      find_package(${VC_PACKAGE} QUIET)
      if(NOT ${VC_PACKAGE}_FOUND)
        set(result OFF)
        message(STATUS "${VC_WHAT}: not built (not installed; -D${var}=ON to insist)")
      endif()
    endif()
  elseif(${var})
    set(result ON)
    if(VC_NEEDS AND NOT ${VC_NEEDS})
      message(FATAL_ERROR "${var}=ON needs ${VC_NEEDS}=ON as well: ${VC_WHAT} use the tests' network lab")
    endif()
    find_package(${VC_PACKAGE} QUIET)
    if(NOT ${VC_PACKAGE}_FOUND)
      message(FATAL_ERROR "${var}=ON but ${VC_WHAT} is not installed; install it or configure with -D${var}=OFF")
    endif()
  else()
    set(result OFF)
  endif()
  set(${var} ${result} PARENT_SCOPE)
endfunction()
