# The gateway is started once per request, so its start-up is most of its
# cost: linking the C++ runtime statically spares every request loading and
# relocating libstdc++ and libgcc_s (about 0.7 ms a process here, measured
# with bench/relay_bench.sh). Sanitizer builds keep the shared runtime the
# sanitizers expect.
if(NOT CGIRELAY_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  foreach(t cgirelay cgirelay-legacy)
    target_link_options(${t} PRIVATE -static-libstdc++ -static-libgcc)
  endforeach()
endif()
