# The Debian package, made by CPack's DEB generator from a Release build (preset deb):
# the program and its sample settings in /opt/vellomir, the licence as the package's copyright
# file, and maintainer scripts that register and remove the service with the program's own
# /INSTALL and /UNINSTALL.

set(VELLOMIR_DEB_MAINTAINER "Kestrune <packages@kestrune.example>"
    CACHE STRING "The Debian package's Maintainer field")

# The package's own folders are readable by everyone, whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Destinations are relative to "/" (CPACK_PACKAGING_INSTALL_PREFIX): the program finds its
# settings beside itself, and the platform pins that folder to /opt/vellomir.
install(TARGETS vellomir RUNTIME DESTINATION opt/vellomir)
# A stripped install (CPACK_STRIP_FILES) also drops the compilers' version notes, as Debian's
# own packaging tools do; nothing reads them.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/opt/vellomir/vellomir\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES packaging/Vellomir.ini DESTINATION opt/vellomir)
install(FILES LICENSE DESTINATION usr/share/doc/vellomir RENAME copyright)
install(FILES README.md DESTINATION usr/share/doc/vellomir)
# The pages the README links to, where its links find them.
install(DIRECTORY docs DESTINATION usr/share/doc/vellomir FILES_MATCHING PATTERN "*.md")
# What lintian reports about /opt is the platform's choice, explained in the file.
install(FILES packaging/debian/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME vellomir)

# Debian wants the package's history as changelog.gz; its newest entry must be this version.
set(VELLOMIR_CHANGELOG ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog.in)
file(STRINGS ${VELLOMIR_CHANGELOG} VELLOMIR_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VELLOMIR_CHANGELOG_TOP MATCHES "^vellomir \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog.in has no entry for ${PROJECT_VERSION} on top")
endif()
configure_file(${VELLOMIR_CHANGELOG} debian/changelog @ONLY)
add_custom_command(
  OUTPUT debian/changelog.gz
  COMMAND gzip -9 -n -c changelog > changelog.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/debian)
add_custom_target(vellomir_debian_changelog ALL DEPENDS debian/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz DESTINATION usr/share/doc/vellomir)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellomir)
set(CPACK_PACKAGE_VENDOR Kestrune)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELLOMIR_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "caching UDP DNS relay that sends every answer elsewhere")
# One string, its lines short enough for the Description field as they stand.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Vellomir listens on one UDP endpoint, answers each DNS query from its cache\n"
       "of earlier answers or forwards it to an upstream resolver, and sends every\n"
       "answer to a configured answer endpoint, never back to the sender. It runs\n"
       "under systemd as the service Service1 and writes one line per event to a\n"
       "plain-text activity log.\n"
       "\n"
       "The settings are in /opt/vellomir/Vellomir.ini. The service is enabled on\n"
       "installation; start it once they are filled in.")
set(VELLOMIR_DEBIAN ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VELLOMIR_DEBIAN}/postinst ${VELLOMIR_DEBIAN}/prerm ${VELLOMIR_DEBIAN}/postrm
    ${VELLOMIR_DEBIAN}/conffiles)
# Scripts 0755, conffiles 0644, as dpkg and lintian expect, whatever the files' own modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
