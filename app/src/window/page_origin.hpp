// Which addresses the window treats as its own page, and which it lets load.
// Pure decisions on the URI text, kept apart from the toolkit so that every
// case can be checked without a window.
#pragma once

#include <string_view>

namespace tarnwick::window {

inline constexpr std::string_view kScheme = "tarnwick";
inline constexpr std::string_view kOrigin = "tarnwick://localhost";
inline constexpr std::string_view kPageUrl = "tarnwick://localhost/index.html";

// A document of our origin: "tarnwick://localhost/" and below, never a host
// that merely starts with "localhost".
bool is_own_page(std::string_view uri);

enum class LoadRequest { navigation, new_window };

// Only our own page (and the empty page a new frame starts on) may load, in
// any frame; a new window is never opened.
bool may_load(LoadRequest request, std::string_view uri);

}  // namespace tarnwick::window
