# `cpack -G DEB` in the build folder makes velmora_<version>_<arch>.deb from the same install
# rules as the self-extracting installer, for installation by the system's package manager
# into /usr. Such a copy belongs to root and is updated by the package manager: the program's
# own updater cannot replace it and says so instead of downloading.
include(GNUInstallDirs)

set(VELMORA_PACKAGE_MAINTAINER "dunel <packages@dunel.example>"
    CACHE STRING "Maintainer of the Debian package, as Name <address>")

# Debian wants a copyright file, a compressed changelog and a manual page; the self-extracting
# installer takes neither share/doc nor share/man, so they reach the .deb only.
execute_process(COMMAND date -u -R -d "${VELMORA_RELEASE_DATE} 00:00:00"
                OUTPUT_VARIABLE VELMORA_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _date_status)
if(NOT _date_status EQUAL 0)
    message(FATAL_ERROR "VELMORA_RELEASE_DATE is not a date: ${VELMORA_RELEASE_DATE}")
endif()
configure_file(debian/changelog.in debian/changelog @ONLY)
# The package is built here, not from a Debian source package, so it is a native one: its
# changelog is changelog.gz.
set(_changelog ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
set(_manual ${CMAKE_CURRENT_BINARY_DIR}/debian/velmora.1.gz)
set(_gzip sh -c "gzip -9nc \"$1\" >\"$2\"" sh)
add_custom_command(
    OUTPUT ${_changelog} ${_manual}
    COMMAND ${_gzip} ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog ${_changelog}
    COMMAND ${_gzip} ${CMAKE_CURRENT_SOURCE_DIR}/debian/velmora.1 ${_manual}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog ${CMAKE_CURRENT_SOURCE_DIR}/debian/velmora.1
    VERBATIM)
add_custom_target(debian_documents ALL DEPENDS ${_changelog} ${_manual})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright ${_changelog}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora)
install(FILES ${_manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${VELMORA_VERSION})
set(CPACK_PACKAGE_VENDOR dunel)
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop home for interactive learning experiences")
set(CPACK_PACKAGE_DESCRIPTION
    "velmora opens a remote learning site in a window of its own, with each learning\n"
    "experience in a window beside it. It runs as a single copy and remembers where\n"
    "each window was left.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The update task opens these only when it first needs them (src/core/lazy_library.hpp), so
# dpkg-shlibdeps, which reads the libraries the program names, cannot see them. The minimum
# versions are those their symbol files give for the functions used.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgnutls30 (>= 3.7.0), libsodium23 (>= 1.0.14), libzip4 (>= 1.0)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
