// Default options of the sanitizer runtimes, linked into the gateway programs
// of a sanitizer build only.
//
// The gateway runs as a child of web servers and test scripts that may hand
// it an environment of their own, without ASAN_OPTIONS. Baking the options in
// keeps every report fatal and, above all, writes it to a file in the build
// folder, where the sanitizer stage looks for it: a report on the standard
// error of a CGI program is easily lost. ASAN_OPTIONS and UBSAN_OPTIONS in
// the environment still override these.

#ifndef CGIRELAY_SANITIZER_LOG
#error "CGIRELAY_SANITIZER_LOG must name the report file prefix"
#endif

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:strict_string_checks=1:"
         "detect_stack_use_after_return=1:check_initialization_order=1:"
         "log_path=" CGIRELAY_SANITIZER_LOG;
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:log_path=" CGIRELAY_SANITIZER_LOG;
}

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "log_path=" CGIRELAY_SANITIZER_LOG;
}

}  // extern "C"
