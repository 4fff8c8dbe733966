# Releases: the manual pages stamped with the version and its release date, and the Debian
# package (CPack's DEB generator) made from what `cmake --install` lays out.

# The release date is the date of the version's entry in CHANGELOG.md ("## [1.1.0] - 2026-12-31"),
# so the version lives in project() and its date in the changelog, each in one place.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md release_heading
     REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
if(NOT release_heading)
  message(FATAL_ERROR "CHANGELOG.md has no dated entry for version ${PROJECT_VERSION}")
endif()
string(REGEX REPLACE ".* - " "" QUORVANE_RELEASE_DATE "${release_heading}")

# Configures man/NAME.in (the version and the release date in its footer) and installs it.
function(quorvane_install_man_page name section)
  configure_file(${PROJECT_SOURCE_DIR}/man/${name}.in ${PROJECT_BINARY_DIR}/man/${name} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/${name} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# Package contents do not depend on the umask of whoever builds them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR "The Quorvane authors")
set(CPACK_PACKAGE_CONTACT "Quorvane <maintainers@quorvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "search an interval of 32-bit integers for amicable pairs")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/packaging/description)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION math)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The driver needs Python 3, and GNU parallel, which runs its searches.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "parallel, python3")
# Compresses the manual pages and adds the copyright file and the changelog, as Debian's own
# packaging tools do, in the staging folder before the package is made.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian_files.cmake)
set(CPACK_QUORVANE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
include(CPack)
