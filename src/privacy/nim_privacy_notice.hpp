#pragma once
// The texts of the privacy screen, the bug report page's notes on adding data, the
// changed-notice toasts and the full privacy notice. The company's parts are filled in
// from the company details.
#include "nim_json.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nim::notice {

inline const std::string VERSION = "1.4";
inline const std::string UPDATED = "30 October 2026";
inline const std::optional<std::string> FULL_NOTICE_URL = std::nullopt;  // shown inside the app

extern const std::string TITLE;
std::vector<std::string> short_points();  // SHORT, with the company's name
extern const std::string SCROLL_HINT;
extern const std::string FULL_NOTICE_LINK;
extern const std::string READ_BOX;
extern const std::string CHAT_LOG_LABEL;
extern const std::string CHAT_LOG_TEXT;
extern const std::string CHAT_LOG_NOT_SENT;  // the sentence the settings text stops before
extern const std::string CHAT_LOG_SETTINGS_TEXT;
extern const std::string CHAT_LOG_SYNC_TEXT;
extern const std::string AGE_LABEL;
extern const std::string AGE_UNDER_16;
extern const std::string AGE_16_OR_OLDER;
extern const std::string CONTINUE;
extern const std::string LICENCE_LINK;
extern const std::string LICENCE_CONFIRMS;
extern const std::string UNDER_16_NOTE;
extern const std::string REPORT_ALWAYS_SENT;
extern const std::string REPORT_NOT_READ;
extern const std::string REPORT_UNDER_16;
extern const std::string REPORT_CHANGE_HINT;
extern const std::string FULL_TITLE;
extern const std::string FULL_SUBTITLE;

extern const std::string CHANGED_TOAST_TITLE;
extern const std::string CHANGED_TOAST_BODY;
extern const std::string LICENCE_CHANGED_TOAST_TITLE;

// A paragraph of the full notice: one text, or bullet points.
using Paragraph = std::variant<std::string, std::vector<std::string>>;
struct Section {
    std::string heading;
    std::vector<Paragraph> paragraphs;
};
std::vector<Section> full();  // FULL, with the company's details

// The notice_texts document.
Json as_dict();

}  // namespace nim::notice
