# What "cmake --install" puts under the prefix, and the Debian package made
# from it (scripts/package.sh builds with the prefix /usr and runs cpack):
#
#   lib/cgirelay/                 the gateway, the legacy program, their
#                                 dynamic twins, the DNS-SD module and the bridge's service launcher;
#                                 never a CGI folder: a site copies or links
#                                 the program into its own, under the name
#                                 its URL uses
#   lib/cgirelay/python/cgirelay  a link to the Python package, for an
#                                 interpreter of the application's own
#   lib/python3/dist-packages/cgirelay   the Python package, where Debian's
#                                 python3 finds it
#   <libdir>/cgirelay/, include/cgirelay/, <libdir>/pkgconfig/
#                                 the parsing library, its headers and its
#                                 pkg-config file (cgirelay-cgic), in folders
#                                 of their own so that no other library's
#                                 cgic.h or libcgic.a is replaced
#   lib/systemd/system/cgirelay-wsgi@.service   the bridge as a service
#   share/man/                    cgirelay(8), cgirelay-wsgi(1)
#   share/doc/cgirelay/           the manual and the web-server examples
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(CGIRELAY_PROGRAM_DIR lib/cgirelay)
set(CGIRELAY_DOC_DIR share/doc/cgirelay)

install(TARGETS ${CGIRELAY_PROGRAMS} RUNTIME DESTINATION ${CGIRELAY_PROGRAM_DIR})
install(TARGETS cgirelay_dnssd LIBRARY DESTINATION ${CGIRELAY_PROGRAM_DIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/wsgi-service DESTINATION ${CGIRELAY_PROGRAM_DIR})

# The parsing library (the legacy one links in place of libcgic:
# -Wl,--start-group -lcgic_legacy -lcgic_hooks -Wl,--end-group).
install(TARGETS cgic cgic_hooks cgic_legacy ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/cgirelay)
# A stripped install (the package) keeps the archives' symbols, drops their
# debugging sections (four fifths of their size).
foreach(a cgic cgic_hooks cgic_legacy)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/cgirelay/lib${a}.a\")
  endif()")
endforeach()
install(FILES src/cgic/cgic.h DESTINATION include/cgirelay)
install(FILES
  src/cgic/capture.h
  src/cgic/globals.h
  src/cgic/hooks.h
  src/cgic/intake.h
  src/cgic/query.h
  src/cgic/response.h
  DESTINATION include/cgirelay/cgic)
configure_file(${CMAKE_SOURCE_DIR}/packaging/cgirelay-cgic.pc.in
  ${CMAKE_BINARY_DIR}/packaging/cgirelay-cgic.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/cgirelay-cgic.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python package.
install(DIRECTORY python/cgirelay DESTINATION lib/python3/dist-packages
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/python)
file(CREATE_LINK ../../python3/dist-packages/cgirelay
  ${CMAKE_BINARY_DIR}/packaging/python/cgirelay SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/python/cgirelay DESTINATION ${CGIRELAY_PROGRAM_DIR}/python)

# The service unit names the launcher and the examples by their installed
# paths.
set(PROGRAM_DIR ${CMAKE_INSTALL_PREFIX}/${CGIRELAY_PROGRAM_DIR})
set(DOC_DIR ${CMAKE_INSTALL_PREFIX}/${CGIRELAY_DOC_DIR})
configure_file(${CMAKE_SOURCE_DIR}/packaging/cgirelay-wsgi@.service.in
  ${CMAKE_BINARY_DIR}/packaging/cgirelay-wsgi@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/cgirelay-wsgi@.service DESTINATION lib/systemd/system)

# Manual pages, made from docs/settings.md and the bridge's own --help.
set(man_gateway ${CMAKE_BINARY_DIR}/packaging/cgirelay.8.gz)
set(man_bridge ${CMAKE_BINARY_DIR}/packaging/cgirelay-wsgi.1.gz)
# The bridge's options come from these modules.
set(python_sources
  ${CMAKE_SOURCE_DIR}/python/cgirelay/server.py
  ${CMAKE_SOURCE_DIR}/python/cgirelay/wsgi.py)
add_custom_command(OUTPUT ${man_gateway}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/manpages.py gateway ${CMAKE_SOURCE_DIR} ${man_gateway}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/manpages.py ${CMAKE_SOURCE_DIR}/docs/settings.md
  COMMENT "Manual page cgirelay(8)")
add_custom_command(OUTPUT ${man_bridge}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/manpages.py bridge ${CMAKE_SOURCE_DIR} ${man_bridge}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/manpages.py ${python_sources}
  COMMENT "Manual page cgirelay-wsgi(1)")
add_custom_target(manpages ALL DEPENDS ${man_gateway} ${man_bridge})
install(FILES ${man_gateway} DESTINATION share/man/man8)
install(FILES ${man_bridge} DESTINATION share/man/man1)

# The manual and the examples.
install(FILES README.md DESTINATION ${CGIRELAY_DOC_DIR})
install(FILES
  docs/deploy.md
  docs/dnssd.md
  docs/frame-and-document.md
  docs/legacy.md
  docs/parsing-library.md
  docs/progress.md
  docs/script-servers.md
  docs/security.md
  docs/settings.md
  docs/testing.md
  docs/wsgi-recipe.md
  DESTINATION ${CGIRELAY_DOC_DIR})
install(FILES
  examples/apache-cgirelay.conf.in
  examples/lighttpd-cgirelay.conf.in
  examples/lighttpd.conf.in
  examples/nginx-cgirelay.conf.in
  examples/busybox-httpd.conf
  examples/cgirelay-wrapper.sh.in
  examples/script_server.py
  examples/upload.html
  examples/form_echo.cpp
  packaging/app.env
  DESTINATION ${CGIRELAY_DOC_DIR}/examples)

# The Debian package: cgirelay_<version>_<arch>.deb.
set(CGIRELAY_PACKAGE_MAINTAINER "cgirelay developers <cgirelay@localhost>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cgirelay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CGIRELAY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI gateway to long-running script servers, with a WSGI bridge")
set(CPACK_PACKAGE_DESCRIPTION "A web server runs the gateway once per request; it parses the request
(forms, uploads, cookies) into one property-list document and hands it over
TCP to a script server, whose reply becomes the CGI response.

The package holds the gateway, its legacy build, the request parsing
library, the Python script-server package with its WSGI bridge, a systemd
template unit that runs one application per account, manual pages and
web-server examples.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.9)")
# libplist is loaded only to read a binary config.plist.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libplist3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd | apache2 | nginx, avahi-daemon")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
