# Installation of the manual page and the Debian package built by `cpack -G DEB` in the build
# directory. The binary itself is installed by the top-level CMakeLists.txt.
include(GNUInstallDirs)

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/doc/mpris-status.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME mpris-status)
set(CPACK_PACKAGE_VENDOR "mpris-status developers")
set(CPACK_PACKAGE_CONTACT "mpris-status developers <mpris-status@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "status-bar module that prints the state of an MPRIS media player as JSON lines")
set(CPACK_PACKAGE_DESCRIPTION
    "mpris-status watches the MPRIS media players on the D-Bus session bus, chooses one\n\
(a playing one first) and writes its state as one JSON object per line, for the\n\
custom module of a desktop status bar.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY mpris-status)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A session bus is what it reads; Debian's virtual package names any provider of one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-dbus-session-bus | dbus-session-bus")

# Versioned dependencies from the linked libraries where dpkg-shlibdeps (dpkg-dev) is at hand,
# else the C library by name. The C++ runtime is linked in, and libcrypto, which is opened at
# run time for cookie authentication, is named here since no linker entry shows it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3")
find_program(MPRIS_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MPRIS_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libssl3")
endif()

set(CPACK_GENERATOR DEB)
include(CPack)
