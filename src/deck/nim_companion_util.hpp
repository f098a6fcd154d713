#pragma once
// Readers of message fields with the link client's rules for odd values.
#include "nim_json.hpp"

#include <optional>
#include <string>

namespace nim::companion_detail {

// A number as a whole number (a fraction is cut off); nullopt for anything else.
std::optional<long long> as_whole(const Json& v);
// The field as a whole number, missing (or null) when absent; nullopt when not a number.
std::optional<long long> as_whole(const Json& msg, const char* key, long long missing);
// A value as text: a string as it is, anything else in its JSON form.
std::string as_text(const Json& v);
std::string text_or(const Json& msg, const char* key, const std::string& missing);
// Whether a value counts as true: false, 0, null and empty values do not.
bool truthy(const Json& v);

}  // namespace nim::companion_detail

#include "nim_companion.hpp"

#include <condition_variable>
#include <mutex>

namespace nim {

// One request waiting for the PC's "ack".
struct CompanionClient::Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::optional<std::string> error = std::string("no answer from the PC");

    void finish(bool is_ok, std::optional<std::string> why) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            ok = is_ok;
            error = std::move(why);
        }
        cv.notify_all();
    }
};

}  // namespace nim
