# The parsing library as outside CGI programs use it: libcgic.a with the
# header cgic.h, plus libcgic_hooks.a, which stands in for the gateway's
# hooks (no raw-body capture, no upload progress) and supplies a main that
# calls EntryPoint when the program defines none.
add_library(cgic_hooks STATIC
  ${CMAKE_SOURCE_DIR}/src/cgic/standalone/default_hooks.cpp
  ${CMAKE_SOURCE_DIR}/src/cgic/standalone/default_main.cpp)
target_include_directories(cgic_hooks PUBLIC ${CMAKE_SOURCE_DIR}/src)

# The library and its hooks call each other, so a program links them as one
# group (outside the build: -Wl,--start-group -lcgic -lcgic_hooks
# -Wl,--end-group).
# Programs include "cgic.h", as they do from an installed copy.
add_library(cgic_standalone INTERFACE)
target_include_directories(cgic_standalone INTERFACE ${CMAKE_SOURCE_DIR}/src/cgic)
target_link_libraries(cgic_standalone INTERFACE
  "$<LINK_GROUP:RESCAN,cgic,cgic_hooks>")

install(TARGETS cgic_hooks ARCHIVE DESTINATION lib)
# The legacy parsing library, for programs that use its cookie readers,
# header writers and capture file: linked in place of libcgic
# (-Wl,--start-group -lcgic_legacy -lcgic_hooks -Wl,--end-group).
install(TARGETS cgic_legacy ARCHIVE DESTINATION lib)
# cgic.h includes its parts as "cgic/<name>.h".
install(FILES
  ${CMAKE_SOURCE_DIR}/src/cgic/capture.h
  ${CMAKE_SOURCE_DIR}/src/cgic/globals.h
  ${CMAKE_SOURCE_DIR}/src/cgic/hooks.h
  ${CMAKE_SOURCE_DIR}/src/cgic/intake.h
  ${CMAKE_SOURCE_DIR}/src/cgic/query.h
  ${CMAKE_SOURCE_DIR}/src/cgic/response.h
  DESTINATION include/cgic)
