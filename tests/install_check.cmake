# Installs the build into a fresh prefix and checks what lands there; with groff at hand, also
# that the manual pages render without a warning. With a driver, also that the installed driver
# runs the installed program (unless -DRUN_DRIVER=OFF, for a program this machine cannot run).
# Takes -DBUILD_DIR=..., -DPREFIX=..., -DPROGRAM_NAME=... and optionally -DDRIVER_NAME=...,
# -DRUN_DRIVER=... and -DGROFF=...
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(pages "share/man/man1/quorvane.1")
if(DRIVER_NAME)
  list(APPEND pages "share/man/man1/${DRIVER_NAME}.1")
endif()
foreach(path "bin/${PROGRAM_NAME}" ${pages})
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${PREFIX}/bin" OR IS_SYMLINK "${PREFIX}/bin/${PROGRAM_NAME}")
  message(FATAL_ERROR "bin/${PROGRAM_NAME} is not a plain file")
endif()

if(DRIVER_NAME AND RUN_DRIVER)
  # The installed driver finds the installed program beside it: (220, 284) in [219, 221].
  execute_process(COMMAND "${PREFIX}/bin/${DRIVER_NAME}" 219 221 2 RESULT_VARIABLE result
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0 OR NOT out MATCHES "^\n  [^0-9]+220  [^0-9]+284\n\nTime: ")
    message(FATAL_ERROR "the installed driver failed (${result}):\n${out}${err}")
  endif()
endif()

if(GROFF)
  foreach(page ${pages})
    execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${PREFIX}/${page}"
                    RESULT_VARIABLE result ERROR_VARIABLE warnings)
    if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
      message(FATAL_ERROR "${page} does not render cleanly:\n${warnings}")
    endif()
  endforeach()
endif()
