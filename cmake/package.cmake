# The Debian package (cpack -G DEB in a build configured by scripts/package): its
# dependencies from dpkg-shlibdeps, its debug information in korvel-dbgsym.
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The package's version is the newest entry of packaging/changelog: the project's
# version, then -N for the N-th package of it, so that an upgrade is seen as one.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog korvel_changelog_top LIMIT_COUNT 1)
if(NOT korvel_changelog_top MATCHES "^korvel \\(${PROJECT_VERSION}-([0-9]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not korvel (${PROJECT_VERSION}-N): "
                      "${korvel_changelog_top}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_1})
set(CPACK_PACKAGE_CONTACT "Korvel developers <korvel@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB digital-I/O board plug-in for the video-recorder server")
# The summary is the synopsis line; this is the body below it (CPack indents it).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "korvel.so lets the recorder server use USB HID digital-I/O boards (vendor
0x04D8): inputs, outputs and relays, buttons, power-supply alarms, RAID LEDs,
hardware watchdogs and PoE ports. The package also holds korvel-boards, which
lists the attached boards and why one cannot be opened, korvel-host, a
stand-in for the server, and a udev rule that gives the group korvel access.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps must not take the private simulated-bus library for a missing one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_PREFIX}/${KORVEL_HELPER_DIR})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
