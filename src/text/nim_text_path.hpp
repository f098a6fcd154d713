#pragma once
// What the text path of a push-to-talk turn builds once (cleanup's patterns, the command
// tables, the word fixes' indexes and row entries), built ahead so no turn pays for it. A
// line that arrives meanwhile is handled as always: it builds what it needs itself, and
// nothing is built twice.
#include <functional>

namespace nim {

// True when everything is built; false when stop answered true first (checked between
// steps). Safe to call from any thread and more than once.
bool prepare_text_path(const std::function<bool()>& stop = {});
bool text_path_ready();

}  // namespace nim
