// The editor is a test double that stands for another application, and in a ThreadSanitizer build it is built with
// the sanitizer like everything else. Qt and libdbus are not: their D-Bus thread recycles memory through locks the
// sanitizer cannot see, and with halt_on_error the first such report ended the editor before it was ready. The
// tests under the sanitizer are about our process, so the editor reports nothing.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "report_bugs=0"; }
