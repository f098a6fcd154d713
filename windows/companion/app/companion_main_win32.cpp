// A windowed program (no console of its own) with a wide entry: the arguments arrive as
// UTF-16, whatever the system's code page, and go on as UTF-8.
#include "companion_entry.hpp"

#include "win_wide.hpp"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(nim::narrow(argv[i]));
    return nim::companion_entry(std::move(args));
}
