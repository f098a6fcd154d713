// The side panel's parts as the document reads them while no capture can run yet.
#include "pc_ui.hpp"

namespace nim {

Json UiApp::_capture_state() { return nullptr; }

Json UiApp::_panel_texts() {
    const auto words = [&](const Combo& c) { return c.empty() ? std::string() : voice.combo_text(c); };
    const Combo keys(Combo::from_json(settings.get("panel_keys")).keys());
    const Combo pad = controller_part(Combo::from_json(settings.get("panel_pad")));
    return Json{{"keyboard", words(keys)}, {"controller", words(pad)}};
}

}  // namespace nim
