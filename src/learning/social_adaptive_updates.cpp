/*
 * Writes each update out twice, in the order given: a structured decision entry, then a readable
 * log line, both built from the same settled status and confidence.
 */
#include "social_adaptive_updates.hpp"

#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"

#include <cstdio>

namespace nim {

void print_adaptive_updates(const std::vector<adaptive_update>& updates) noexcept {
    for (const auto& u : updates) {
        // The try sits inside the loop, so a failing update loses only its own output and the next
        // ones are still written.
        try {
            const std::string status = u.status.empty() ? "candidate" : u.status;
            const double confidence = u.confidence.value_or(0.0);
            Json fields = Json::object();
            fields["status"] = status;
            fields["confidence"] = confidence;
            fields.update(decisions::mapping_fields(u.type, u.source, u.target));
            decisions::record("mapping", fields);
            // The line rounds to three places, 0.8567 as 0.857; the entry keeps the full value.
            char number[64];
            std::snprintf(number, sizeof number, "%.3f", confidence);
            log_line("Adaptive correction " + status + ": [" + u.type + "] " + py_repr(u.source) + " -> " +
                     py_repr(u.target) + " confidence=" + number);
        } catch (...) {
            // A log that cannot be written never stops the learner.
        }
    }
}

}  // namespace nim
