// Tiny models gain nothing from eight threads, and a spinning pool slows a busy machine down.
#include "speech_matmul.hpp"

namespace {
const int g_test_threads = [] {
    nim::speech::set_matmul_threads(2);
    return 2;
}();
}  // namespace
