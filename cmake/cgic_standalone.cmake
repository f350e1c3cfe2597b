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
