# Shared build rules: warnings, sanitizers, and the logging/silent twin libraries.

add_compile_options(-Wall -Wextra -Werror)
find_package(Threads REQUIRED)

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
