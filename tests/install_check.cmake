# Installs the build into a fresh prefix and checks what lands there; with groff at hand, also
# that the manual page renders without a warning.
# Takes -DBUILD_DIR=..., -DPREFIX=..., -DPROGRAM_NAME=... and optionally -DGROFF=...
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

foreach(path "bin/${PROGRAM_NAME}" "share/man/man1/quorvane.1")
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${PREFIX}/bin" OR IS_SYMLINK "${PREFIX}/bin/${PROGRAM_NAME}")
  message(FATAL_ERROR "bin/${PROGRAM_NAME} is not a plain file")
endif()

if(GROFF)
  execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${PREFIX}/share/man/man1/quorvane.1"
                  RESULT_VARIABLE result ERROR_VARIABLE warnings)
  if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "the manual page does not render cleanly:\n${warnings}")
  endif()
endif()
