// Linked into the test programs that draw with GTK (and WebKit). Under LeakSanitizer,
// what fontconfig and WebKit's script engine keep until the process ends is theirs,
// not ours (docs/reliability.md); anything else still fails the run.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
// A clean run writes no report at all, not even the list of what was suppressed.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
