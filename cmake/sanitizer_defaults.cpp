// Linked into every test program of the sanitizer build (and into the probe
// beside them). Test code traps on a broken UBSan check instead of calling
// UBSan's reporter; ASan's handler for the trap's SIGILL then prints the
// function, file and line, which a bare "Illegal instruction" would not.
// Options given in ASAN_OPTIONS come after these and win.
extern "C" [[gnu::used, gnu::visibility("default")]] const char* __asan_default_options() {
  return "handle_sigill=1";
}
