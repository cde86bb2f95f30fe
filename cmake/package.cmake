# The Debian package siptranslator_<version>_<arch>.deb, made by CPack from
# this build tree (`make package`, or `cpack --config CPackConfig.cmake` in
# the build directory): the service, siptranslatorctl, the local container
# manager and the reference transcoder, the systemd unit and its stop helper,
# the production env file (a conffile), man pages, the copyright file and
# the Debian changelog, and the system user.

# Whoever builds a package for release sets this to the address that answers
# for it: it is the package's Maintainer and signs its changelog entries.
set(SIPTRANSLATOR_PACKAGE_MAINTAINER
    "siptranslator maintainers <maintainers@users.noreply.c-seed-cc474321.example>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")

find_program(SIPTRANSLATOR_PYTHON3_FOR_MAN python3 REQUIRED)
set(_man_dir ${CMAKE_BINARY_DIR}/man)
# One page for every program the package ships.
set(_man_sections siptranslator.8 siptranslatorctl.1 siptranslator-localctr.1 siptranslator-transcoder.1)
set(_man_pages)
foreach(_page ${_man_sections})
  list(APPEND _man_pages ${_man_dir}/${_page}.gz)
endforeach()
add_custom_command(OUTPUT ${_man_pages}
  COMMAND ${SIPTRANSLATOR_PYTHON3_FOR_MAN} ${CMAKE_SOURCE_DIR}/deploy/man/mkman.py
          --version ${PROJECT_VERSION} --out ${_man_dir} --gzip ${CMAKE_SOURCE_DIR}/deploy/man/pages.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/deploy/man/mkman.py ${CMAKE_SOURCE_DIR}/deploy/man/pages.txt
  COMMENT "man pages")
add_custom_target(man_pages ALL DEPENDS ${_man_pages})

find_program(SIPTRANSLATOR_PYTHON3_FOR_CHANGELOG python3 REQUIRED)
set(_deb_changelog ${CMAKE_BINARY_DIR}/deploy/changelog.gz)
add_custom_command(OUTPUT ${_deb_changelog}
  COMMAND ${SIPTRANSLATOR_PYTHON3_FOR_CHANGELOG} ${CMAKE_SOURCE_DIR}/deploy/debian/mkchangelog.py
          --version ${PROJECT_VERSION} --maintainer ${SIPTRANSLATOR_PACKAGE_MAINTAINER}
          --out ${_deb_changelog} ${CMAKE_SOURCE_DIR}/CHANGELOG.md
  VERBATIM
  DEPENDS ${CMAKE_SOURCE_DIR}/deploy/debian/mkchangelog.py ${CMAKE_SOURCE_DIR}/CHANGELOG.md
  COMMENT "Debian changelog")
add_custom_target(deb_changelog ALL DEPENDS ${_deb_changelog})

install(TARGETS siptranslator siptranslatorctl siptranslator-localctr RUNTIME DESTINATION bin)
if(TARGET siptranslator-transcoder)
  install(TARGETS siptranslator-transcoder RUNTIME DESTINATION bin)
endif()
foreach(_page ${_man_sections})
  string(REGEX REPLACE ".*\\." "" _section ${_page})
  install(FILES ${_man_dir}/${_page}.gz DESTINATION share/man/man${_section})
endforeach()
install(FILES CHANGELOG.md README.md DESTINATION share/doc/siptranslator)
install(FILES deploy/debian/copyright ${_deb_changelog} DESTINATION share/doc/siptranslator)
# The package's own version goes into SIPTRANSLATOR_VERSION. Shipped with
# the usual mode (it holds no secret yet); postinst narrows it to 0640,
# group siptranslator, before anyone puts tokens in.
configure_file(${CMAKE_SOURCE_DIR}/deploy/debian/siptranslator.env ${CMAKE_BINARY_DIR}/deploy/siptranslator.env @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/deploy/siptranslator.env DESTINATION /etc/siptranslator
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES deploy/systemd/siptranslator.service DESTINATION /lib/systemd/system)
install(PROGRAMS deploy/systemd/siptranslator-stop DESTINATION libexec/siptranslator)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _deb_arch)
  set(_deb_arch amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME siptranslator)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "siptranslator developers")
set(CPACK_PACKAGE_CONTACT "${SIPTRANSLATOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live RTP video of conferences for SIP participants")
set(CPACK_PACKAGE_DESCRIPTION
    "siptranslator turns the picture of a running video conference into a live\nRTP video stream for a participant who joins over SIP. Ships the service,\nits systemd unit, siptranslatorctl, a local container manager and the\nreference transcoder.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "siptranslator_${PROJECT_VERSION}_${_deb_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, init-system-helpers (>= 1.52)")
# What the reference transcoder needs at run time beyond its libraries.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-libav, gstreamer1.0-x, xserver-xorg-core, xserver-xorg-video-dummy, xvfb, chromium, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "podman | docker.io, prometheus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
