// The learning service on the PC.
#include "pc_voice_learning.hpp"

namespace nim {

std::function<std::shared_ptr<VoiceLearning>()> pc_learning_factory(
    std::optional<std::filesystem::path> folder, std::function<void(SocialContextOptions&)> tune) {
    // No manager is made until the returned function is called, and each call builds fresh options
    // and a new manager, so two calls never share one.
    return [folder = std::move(folder), tune = std::move(tune)]() -> std::shared_ptr<VoiceLearning> {
        SocialContextOptions o;
        if (folder) o.db_path = *folder / "social_context.sqlite3";
        // Runs after the path is set, so tune can still replace db_path.
        if (tune) tune(o);
        std::shared_ptr<SocialContextManager> manager = SocialContextManager::create(std::move(o));
        return std::make_shared<PcLearning>(std::move(manager));
    };
}

std::shared_ptr<SocialContextManager> learning_manager(const std::shared_ptr<VoiceLearning>& learning) {
    // A null pointer or another VoiceLearning type gives null here, and the caller gets no
    // manager.
    const auto* hooks = dynamic_cast<const PcLearning*>(learning.get());
    return hooks ? hooks->shared_manager() : nullptr;
}

}  // namespace nim
