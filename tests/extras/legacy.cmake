# The legacy process tests run cgirelay-legacy-test, whose work directories
# live under a root in the build folder (cmake/extras/legacy_test_program.cmake
# builds it; that file is read after this one).
if(TEST process.test_legacy)
  set_property(TEST process.test_legacy APPEND PROPERTY ENVIRONMENT
    "CGIRELAY_LEGACY_TEST_BIN=$<TARGET_FILE:cgirelay-legacy-test>"
    "CGIRELAY_LEGACY_TEST_ROOT=${CMAKE_BINARY_DIR}/legacy-root/")
endif()
