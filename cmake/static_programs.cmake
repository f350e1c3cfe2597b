# The gateway is started once per request, and loading and relocating shared
# libraries is most of a small request's start-up (bench/relay_bench.sh), so
# both programs are linked -static-pie. A static program cannot load a
# library with dlopen; each gets a dynamically linked twin,
# <program>-dynamic, built from the same sources, to which it hands the
# requests that need one (a binary config.plist, a "service" setting; see
# src/platform/dynamic_twin.h). The twin sits next to the program in the
# build tree and in lib/cgirelay of the install, where the DNS-SD module is
# looked for too. Sanitizer builds stay dynamic, without twins.
if(CGIRELAY_SANITIZE)
  set(CGIRELAY_STATIC OFF)
endif()

set(CGIRELAY_STATIC_PROGRAMS)
if(CGIRELAY_STATIC)
  set(twins)
  set(CGIRELAY_STATIC_PROGRAMS ${CGIRELAY_PROGRAMS})
  foreach(t ${CGIRELAY_PROGRAMS})
    add_executable(${t}-dynamic src/cgitrelm/main.cpp)
    get_target_property(libs ${t} LINK_LIBRARIES)
    target_link_libraries(${t}-dynamic PRIVATE ${libs})
    target_compile_definitions(${t} PRIVATE CGIRELAY_DYNAMIC_TWIN="${t}-dynamic")
    target_link_options(${t} PRIVATE -static-pie)
    # Building the program builds its twin, so that the build tree works.
    add_dependencies(${t} ${t}-dynamic)
    list(APPEND twins ${t}-dynamic)
  endforeach()
  set(CGIRELAY_PROGRAMS ${CGIRELAY_PROGRAMS} ${twins})
endif()
