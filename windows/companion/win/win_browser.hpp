#pragma once
// The default web browser, for the outside help pages.
#include <string>
#include <utility>
#include <vector>

namespace nim {

// Opens an http or https address in the default web browser; false when the system did not
// take it. Throws std::invalid_argument for any other kind of address, so a page can never
// have a program or a file started through it.
bool open_in_browser(const std::string& url);

// The platform's half of open_in_browser, given a checked address.
bool open_in_browser_body(const std::string& url);

// This machine's stand-in opens nothing: it records each address it was given, for tests.
std::vector<std::string> browser_opened();

// A native message box with an OK button; returns when the player closes it. This machine's
// stand-in shows nothing and records (title, text) for tests.
void show_message_box(const std::string& title, const std::string& text);
std::vector<std::pair<std::string, std::string>> message_boxes_shown();

}  // namespace nim
