#pragma once
// The learning service on the PC: the voice service's hooks answered by a
// SocialContextManager, and the factory the PC engine builds it with.
#include "social_voice_hooks.hpp"
#include "wow_voice_chat.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace nim {

using PcLearning = SocialVoiceHooks<VoiceLearning, social_intent>;

// Builds the learning service over folder / "social_context.sqlite3" (none: the settings
// folder in force) with the manager's other defaults; tune: tests change the options.
std::function<std::shared_ptr<VoiceLearning>()> pc_learning_factory(
    std::optional<std::filesystem::path> folder = std::nullopt, std::function<void(SocialContextOptions&)> tune = {});

// The manager behind a voice service's learning hooks; none without one.
std::shared_ptr<SocialContextManager> learning_manager(const std::shared_ptr<VoiceLearning>& learning);

}  // namespace nim
