#pragma once
// The learning service behind the engine's learning hooks. The voice service only knows its
// hooks interface; the hooks object the app builds for it also hands out the service it
// answers from, so the pages reach the service's lists and settings.
#include "pc_engine.hpp"
#include "social_context.hpp"

#include <memory>

namespace nim {

class SocialContextSource {
public:
    virtual ~SocialContextSource() = default;
    virtual std::shared_ptr<SocialContextManager> social_context() const = 0;
};

// The engine's running learning service; null without an engine, without a learning
// service, or when its hooks do not hand one out.
std::shared_ptr<SocialContextManager> social_context_of(const PCVoiceChat* engine);

}  // namespace nim
