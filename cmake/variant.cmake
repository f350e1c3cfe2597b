# Builds one variant of the gateway's libraries.
#
# Sources are picked up by directory: every src/<subsystem>/*.cpp belongs to
# both builds, except
#   *_legacy.cpp   compiled into the legacy build only,
#   *_current.cpp  compiled into the current build only,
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
    if(V_LEGACY)
      list(FILTER srcs EXCLUDE REGEX "_current\\.cpp$")
    else()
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
      target_compile_definitions(${t} PUBLIC CGIRELAY_LEGACY
        CGIRELAY_LEGACY_ROOT="${CGIRELAY_LEGACY_ROOT}")
    endif()
  endforeach()
  add_library(cgirelay_gateway${V_NAME} INTERFACE)
  target_link_libraries(cgirelay_gateway${V_NAME} INTERFACE
    "$<LINK_GROUP:RESCAN,cgitrelm${V_NAME},cgisocket${V_NAME},cgic${V_NAME},platform${V_NAME}>"
    ${CMAKE_DL_LIBS})
endfunction()
