// The ThreadSanitizer suppressions of the Wayland test processes, which run the portal service or
// PipeWire themselves: the same list as tsan_suppressions.txt, which their sharecap processes
// read. ThreadSanitizer cannot follow how GLib, PipeWire and libpulse (through which the tests
// play and record sound) order their own threads' memory.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgio-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libpipewire-0.3.so.0\n"
         "race:libspa-support.so\n"
         "mutex:libspa-support.so\n"
         "mutex:libpipewire-0.3.so.0\n"
         "race:libpulse.so.0\n"
         "race:libpulsecommon\n";
}
