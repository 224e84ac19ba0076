// GTK, loaded into these test programs, never frees what it and its libraries set up once per
// process: fontconfig's configuration and font patterns, GIO's file-system monitors and their
// like. LeakSanitizer would report them at exit as the test's own leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n";
}
