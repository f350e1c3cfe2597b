# The gateway is started once per request, so its start-up is most of its
# cost: linking the C++ runtime statically spares every request loading and
# relocating libstdc++ and libgcc_s (about 0.7 ms a process here, measured
# with bench/relay_bench.sh). Sanitizer builds keep the shared runtime the
# sanitizers expect.
if(NOT CGIRELAY_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # (-static-pie links everything; these two would turn it back into a
  # dynamically linked program.)
  foreach(t ${CGIRELAY_PROGRAMS})
    if(NOT t IN_LIST CGIRELAY_STATIC_PROGRAMS)
      target_link_options(${t} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
  endforeach()
endif()
