// Sanitizer settings of every program on the test SDK. GNUstep's Foundation and GCC's
// Objective-C runtime are not instrumented: their reference counting looks like races to
// ThreadSanitizer, and Foundation keeps allocations for the process's life, which LeakSanitizer
// would report at every exit.
extern "C" {

const char* __tsan_default_suppressions() {
  return "called_from_lib:libgnustep-base.so\n"
         "called_from_lib:libobjc.so\n";
}

const char* __asan_default_options() { return "detect_leaks=0"; }

}  // extern "C"
