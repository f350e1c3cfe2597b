# In a sanitizer build the gateway programs carry their own sanitizer
# options (tests/support/sanitizer_options.cpp), so that a report is fatal
# and lands in <build>/sanitizer-reports/ even when the program runs under a
# web server or a test that does not pass the environment on.
if(CGIRELAY_SANITIZE)
  set(CGIRELAY_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
  file(MAKE_DIRECTORY ${CGIRELAY_SANITIZER_REPORTS})
  add_library(cgirelay_sanitizer_options OBJECT
    ${CMAKE_SOURCE_DIR}/tests/support/sanitizer_options.cpp)
  target_compile_definitions(cgirelay_sanitizer_options PRIVATE
    CGIRELAY_SANITIZER_LOG="${CGIRELAY_SANITIZER_REPORTS}/report")
  foreach(t cgirelay cgirelay-legacy)
    target_link_libraries(${t} PRIVATE cgirelay_sanitizer_options)
  endforeach()
endif()
