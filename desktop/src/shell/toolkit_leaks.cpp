// What the toolkit allocates once and keeps for the life of the process (the font caches, the
// script engine's own heap, the accessibility bridge's D-Bus messages: we use GDBus, never
// libdbus), which it never frees: a leak report there says nothing about us. Linked into each
// binary that runs the toolkit.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libdbus-1.so\n";
}
