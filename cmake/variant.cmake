# Builds one variant of the gateway's libraries.
#
# Sources are picked up by directory: every src/<subsystem>/*.cpp belongs to
# both builds, except
#   *_legacy.cpp   compiled into the legacy build only,
#   main.cpp       the program entry, added by the executables,
#   *_module.cpp   shared modules loaded at run time (see src/platform).
#
# Targets made (NAME is "" or "_legacy"):
#   platform${NAME}  cgic${NAME}  cgisocket${NAME}  cgitrelm${NAME}
#   cgirelay_gateway${NAME}: an interface target linking the four as one
#   group, since the parsing library calls back into the driver.
function(cgirelay_add_variant)
  cmake_parse_arguments(V "" "NAME;LEGACY" "" ${ARGN})
  foreach(sub platform cgic cgisocket cgitrelm)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${sub}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
    list(FILTER srcs EXCLUDE REGEX "_module\\.cpp$")
    if(NOT V_LEGACY)
      list(FILTER srcs EXCLUDE REGEX "_legacy\\.cpp$")
    endif()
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
    "$<LINK_GROUP:RESCAN,cgitrelm${V_NAME},cgisocket${V_NAME},cgic${V_NAME},platform${V_NAME}>"
    ${CMAKE_DL_LIBS})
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
