// The window's rules, kept apart from GTK so they can be tested alone: which addresses the window
// may show, how a dialog pattern matches in any letter case, and the page scripts of the native
// function bridge.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olv::shell {

// "scheme://host[:port]" in lower case with the scheme's default port left out, for http and
// https addresses; nothing for any other address (or one that does not parse).
std::optional<std::string> web_origin(std::string_view uri);

enum class Navigation {
  Allow,         // the Studio's own origin, or a document without an address of its own
  OpenExternal,  // another origin the operator clicked: the system browser may show it
  Refuse,        // anything else
};

// `link_clicked`: the operator followed a link (a click with a user gesture).
Navigation decide_navigation(std::string_view uri, std::string_view studio_origin,
                             bool link_clicked);

// A glob that matches the pattern's letters in either case ("*.mp4" -> "*.[mM][pP]4"); "*.*"
// becomes "*" (every file, with or without an extension).
std::string any_case_pattern(std::string_view pattern);

// The name of the script world that alone sees the native message handler.
inline constexpr std::string_view BRIDGE_WORLD = "olvanta-bridge";
// The message handler's name in that world.
inline constexpr std::string_view BRIDGE_HANDLER = "olvanta";

// The script injected into the bridge world of the top frame of the Studio's pages: it puts
// window.olvantaNative, one asynchronous function per name, into the page and carries calls and
// answers between the page and the handler as JSON text in DOM events.
// The script returns at once on a page of any other origin than `studio_origin`.
std::string bridge_world_script(const std::vector<std::string>& function_names,
                                std::string_view studio_origin);

// The pattern that limits the script to the Studio's host ("http://127.0.0.1/*"): the web view's
// patterns cannot name a port, so the script checks the whole origin itself.
std::string user_script_pattern(std::string_view studio_origin);

}  // namespace olv::shell
