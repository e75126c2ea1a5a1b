// Linked into the programs of a ThreadSanitizer build whose threads are
// ordered by nothing that goes through a socket or a pipe
// (cmake/sanitizers.cmake lists them and says why the others are not).
// ThreadSanitizer reads these options before TSAN_OPTIONS, which can still
// say otherwise.
extern "C" const char* __tsan_default_options() { return "io_sync=0"; }
