#pragma once
// The executable's entry below the system's own: each system's main hands over its
// arguments (after the program name, as UTF-8) and returns what this answers.
#include <string>
#include <vector>

namespace nim {

int companion_entry(std::vector<std::string> args);

}  // namespace nim
