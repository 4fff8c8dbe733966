# Run by CPack on its staging folder before it makes the Debian package, doing what Debian's own
# packaging tools do: the manual pages compressed, and the copyright file and the changelog in
# the package's documentation folder. gzip -n keeps no name or time stamp in the files.
set(root ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(source ${CPACK_QUORVANE_SOURCE_DIR})
set(doc ${root}/share/doc/${CPACK_PACKAGE_NAME})

function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

file(GLOB_RECURSE pages ${root}/share/man/*)
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    run(gzip -n -9 ${page})
  endif()
endforeach()

# The copyright file in Debian's machine-readable format, the license text taken from LICENSE:
# its "Copyright (c) ..." line gives the holder, the paragraphs after it the license.
file(STRINGS ${source}/LICENSE license_lines)
set(copyright "")
set(license "")
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(copyright ${CMAKE_MATCH_1})
  elseif(copyright AND line STREQUAL "")
    string(APPEND license "\n .")
  elseif(copyright)
    string(APPEND license "\n ${line}")
  endif()
endforeach()
string(REGEX REPLACE "^\n \\." "" license "${license}")
file(MAKE_DIRECTORY ${doc})
file(WRITE ${doc}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${copyright}\n"
     "License: Expat${license}\n")

run(${source}/packaging/debian-changelog ${source}/CHANGELOG.md ${CPACK_PACKAGE_NAME}
    ${CPACK_PACKAGE_VERSION} "${CPACK_PACKAGE_CONTACT}"
    COMMAND gzip -n -9 OUTPUT_FILE ${doc}/changelog.gz)
file(CHMOD ${doc}/copyright ${doc}/changelog.gz PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
     WORLD_READ)
