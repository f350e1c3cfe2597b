# cgirelay-legacy-test: the legacy program with its fixed work-directory root
# moved into the build folder (<build>/legacy-root/), so that process tests
# can give it work directories without touching the real root.
#
# Only the start-up code reads the root, so only it is compiled again: its
# object comes before the legacy libraries on the link line, and the
# linker then takes nothing from the archive's own copy.
set(CGIRELAY_LEGACY_TEST_ROOT "${CMAKE_BINARY_DIR}/legacy-root/")
file(MAKE_DIRECTORY ${CGIRELAY_LEGACY_TEST_ROOT})

add_library(cgirelay_legacy_test_settings OBJECT ${CMAKE_SOURCE_DIR}/src/cgitrelm/settings.cpp)
target_include_directories(cgirelay_legacy_test_settings PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(cgirelay_legacy_test_settings PRIVATE PkgConfig::PLIST)
target_compile_definitions(cgirelay_legacy_test_settings PRIVATE CGIRELAY_LEGACY
  CGIRELAY_LEGACY_ROOT="${CGIRELAY_LEGACY_TEST_ROOT}")

add_executable(cgirelay-legacy-test ${CMAKE_SOURCE_DIR}/src/cgitrelm/main.cpp
  $<TARGET_OBJECTS:cgirelay_legacy_test_settings>)
target_link_libraries(cgirelay-legacy-test PRIVATE cgirelay_gateway_legacy)
