// Any bytes as a report's log line: the scrub, the names and the redaction never crash
// and always give valid UTF-8.
#include "nim_reports.hpp"
#include "nim_utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const nim::reports::NameSet users = {"Zed Quo", "vendel"};
    static const nim::reports::NameSet pcs = {"Big Box"};
    const std::string line(reinterpret_cast<const char*>(data), size);
    nim::reports::NameScrubber scrubber({{"Aelric", false}, {"Vel Tari", true}, {"Ser Dawnblade", false}},
                                        {{"Alrik", "Aelric"}}, {{"Heard1", "Gorvak"}});
    const std::string scrubbed = nim::reports::scrub_line(line, users, pcs);
    const std::string named = scrubber.text(scrubbed);
    const std::string redacted = nim::reports::redact_log_line(named);
    const std::string out = nim::reports::_whisper_target(redacted);
    scrubber.sound_text(line);
    scrubber.field(line, true);
    nim::reports::name_key(line);
    if (!nim::valid_utf8(out)) std::abort();
    return 0;
}
