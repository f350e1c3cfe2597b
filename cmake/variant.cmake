# Builds one variant of the gateway's libraries.
#
# Each layer's sources are named below. A file in cgirelay_<layer>_sources
# goes into both builds; one in cgirelay_<layer>_legacy_sources into the
# legacy build only. Not in these lists: src/cgitrelm/main.cpp, the program
# entry, added by the executables; src/platform/dnssd_module.cpp, the shared
# module loaded at run time (cmake/dnssd.cmake); src/cgic/standalone/, the
# stand-in hooks of the parsing library (cmake/cgic_standalone.cmake).
#
# Targets made (NAME is "" or "_legacy"):
#   platform${NAME}  cgic${NAME}  cgisocket${NAME}  cgitrelm${NAME}
#   cgirelay_gateway${NAME}: an interface target linking the four in layer
#   order, each library once, with no link group.
#   layers_<layer>${NAME}: link checks, built with everything else (below).
#
# The layers: platform <- cgic <- cgisocket <- cgitrelm. A library refers to
# its own layer and the layers below, never to one above; the one way up is
# the hooks the parsing library calls (cgic/hooks.h), which the driver
# defines. So the driver is linked whole, ahead of the rest: its hooks are
# there before the parsing library asks for them. The libraries below follow
# as archives in layer order, each searched once, so that a member pulled in
# late cannot reach back into an archive already searched.

set(cgirelay_platform_sources
  aedesc.cpp
  debug_log.cpp
  dnssd.cpp
  dynamic_twin.cpp
  files.cpp
  fsref.cpp
  output.cpp
  plist.cpp
  plist_xml_reader.cpp
  request_ending.cpp
  run_loop.cpp
  settings_keys.cpp
  stream.cpp
  text.cpp)
set(cgirelay_platform_legacy_sources
  socket_legacy.cpp)

set(cgirelay_cgic_sources
  body.cpp
  form_store.cpp
  globals.cpp
  intake.cpp
  multipart.cpp
  query.cpp
  temp_file.cpp
  urlencoded.cpp)
set(cgirelay_cgic_legacy_sources
  capture_legacy.cpp
  response_legacy.cpp)

set(cgirelay_cgisocket_sources
  exchange.cpp
  framing.cpp
  globals.cpp
  reply.cpp
  send.cpp
  service.cpp
  socket_signature.cpp
  stream_reply.cpp)
set(cgirelay_cgisocket_legacy_sources
  socket_legacy.cpp)

set(cgirelay_cgitrelm_sources
  dispatch.cpp
  document.cpp
  globals.cpp
  progress.cpp
  raw_body.cpp
  raw_body_stream.cpp
  request_body.cpp
  settings.cpp
  signals.cpp)
set(cgirelay_cgitrelm_legacy_sources)

function(cgirelay_add_variant)
  cmake_parse_arguments(V "" "NAME;LEGACY" "" ${ARGN})
  foreach(sub platform cgic cgisocket cgitrelm)
    set(srcs ${cgirelay_${sub}_sources})
    if(V_LEGACY)
      list(APPEND srcs ${cgirelay_${sub}_legacy_sources})
    endif()
    list(TRANSFORM srcs PREPEND ${CMAKE_SOURCE_DIR}/src/${sub}/)
    set(t ${sub}${V_NAME})
    add_library(${t} STATIC ${srcs})
    target_include_directories(${t} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    # libplist's header only: the library is loaded when a binary property
    # list is read (src/platform/plist.cpp).
    target_include_directories(${t} PRIVATE ${PLIST_INCLUDE_DIRS})
    target_link_libraries(${t} PUBLIC ${CMAKE_DL_LIBS})
    if(V_LEGACY)
      target_compile_definitions(${t} PUBLIC CGIRELAY_LEGACY)
    endif()
  endforeach()
  add_library(cgirelay_gateway${V_NAME} INTERFACE)
  target_link_libraries(cgirelay_gateway${V_NAME} INTERFACE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,cgitrelm${V_NAME}>"
    cgisocket${V_NAME} cgic${V_NAME} platform${V_NAME} ${CMAKE_DL_LIBS})

  # The link checks: each layer's library linked whole with only the layers
  # below it, and stand-ins for the parsing library's hooks. A reference from
  # any file of a layer to a layer above it fails the build here, whether or
  # not the programs happen to pull that file in.
  set(below "")
  foreach(layer platform cgic cgisocket)
    set(t layers_${layer}${V_NAME})
    add_executable(${t} ${CMAKE_SOURCE_DIR}/cmake/layer_check.cpp)
    target_link_libraries(${t} PRIVATE
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,${layer}${V_NAME}>" ${below} ${CMAKE_DL_LIBS})
    list(PREPEND below ${layer}${V_NAME})
  endforeach()
endfunction()

# cgirelay_legacy_root(<target> <root>): an object library holding the legacy
# program's work-directory root, a one-line source file written here. Every
# program that links the legacy build links one of these, so that a test
# program can take a root of its own (tests/CMakeLists.txt).
function(cgirelay_legacy_root target root)
  set(src ${CMAKE_BINARY_DIR}/${target}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT
    "#include \"platform/build_variant.h\"\nconst char build::kLegacyRoot[] = \"@root@\";\n" @ONLY)
  add_library(${target} OBJECT ${src})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE CGIRELAY_LEGACY)
endfunction()
