# The DNS-SD module: a small shared library of ours that links the Avahi
# client, loaded with dlopen only by requests whose settings name a
# "service" (src/platform/dnssd.cpp finds it next to the program, or in
# lib/cgirelay of the install). The gateway itself links no Avahi or D-Bus
# library.
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
find_package(Threads REQUIRED)

# The gateway's own folder of the install (cmake/install.cmake).
set(CGIRELAY_DNSSD_INSTALL_DIR "${CMAKE_INSTALL_PREFIX}/lib/cgirelay")

add_library(cgirelay_dnssd MODULE ${CMAKE_SOURCE_DIR}/src/platform/dnssd_module.cpp)
target_include_directories(cgirelay_dnssd PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(cgirelay_dnssd PRIVATE PkgConfig::AVAHI_CLIENT Threads::Threads)
set_target_properties(cgirelay_dnssd PROPERTIES
  PREFIX "lib"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

# The loader's last place to look, for an installed gateway.
foreach(t platform platform_legacy)
  target_compile_definitions(${t} PRIVATE
    CGIRELAY_DNSSD_INSTALL_DIR="${CGIRELAY_DNSSD_INSTALL_DIR}")
endforeach()

# Building the gateway builds its module, so that "service" works from the
# build tree.
foreach(t ${CGIRELAY_PROGRAMS})
  add_dependencies(${t} cgirelay_dnssd)
endforeach()
