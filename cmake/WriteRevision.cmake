# Runs at every build: writes the source revision into OUT, touching the
# file only when the revision changed, so a new commit recompiles one file.
#   cmake -DSRC=<source dir> -DOUT=<file> [-DREVISION=<given>] -P WriteRevision.cmake
if(NOT REVISION)
  execute_process(COMMAND git -C "${SRC}" describe --always --dirty --abbrev=12
    OUTPUT_VARIABLE REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT REVISION)
    # A source tree without git history (a release tarball, a package build).
    set(REVISION "unknown")
  endif()
endif()
set(text "// Generated at build time; not in the source tree.\n#define VIZIRORA_REVISION \"${REVISION}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
