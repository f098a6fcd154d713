#pragma once
// Loops over the OpenMP team only when they are worth it.
#include <cstddef>

namespace nim::speech {

// body(i) for i in [0, n): over the team when `team`, else on the calling thread without any
// parallel construct. Even a construct whose `if` clause is false starts a team of one, which
// costs more than a decoder step's few rows, and many times that under Wine, where the runtime's
// start and end of a team go through the system's synchronisation objects.
template <typename F>
void for_each_index(bool team, std::size_t n, F&& body) {
    if (team && n > 1) {
#pragma omp parallel for
        for (std::size_t i = 0; i < n; ++i) body(i);
    } else {
        for (std::size_t i = 0; i < n; ++i) body(i);
    }
}

}  // namespace nim::speech
