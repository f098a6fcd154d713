#include "companion_entry.hpp"

#include <csignal>

#if defined(__SANITIZE_ADDRESS__)
// GTK, GLib, fontconfig and WebKit keep allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
           "leak:libfontconfig.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
#endif

int main(int argc, char** argv) {
    // A Deck that drops the link mid-write must not end the app.
    std::signal(SIGPIPE, SIG_IGN);
    return nim::companion_entry({argv + 1, argv + argc});
}
