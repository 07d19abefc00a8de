/*
 * Decides, as pure string functions, what the window may show and how the native bridge reaches
 * pages. An address is reduced to its normalized origin and compared with the Studio's origin to
 * allow, hand off or refuse a navigation. The bridge script runs in a separate script world, puts
 * a page-side script into the page as text, and relays calls and answers between the two as JSON
 * text in the DOM events olvanta-native-call and olvanta-native-reply, paired by a numeric id.
 * Dialog patterns are widened to match letters in either case.
 */
#include "shell/window_policy.hpp"

#include <cctype>

namespace olv::shell {

namespace {

// Each byte passes through unsigned char first, because tolower on a negative char is undefined.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts only non-empty names made of islower letters, digits and '_', so a name can go between
// double quotes in the generated array without escaping.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  return true;
}

// The page side of the bridge, run in the page's own script world.  It only ever sees JSON text
// from the bridge world, so no object crosses between the worlds.
constexpr std::string_view PAGE_SIDE = R"js((function (names) {
  "use strict";
  if (window.olvantaNative) return;
  const pending = new Map();
  let next = 1;
  document.addEventListener("olvanta-native-reply", function (event) {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    const waiting = pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (!reply.ok) { waiting.reject(new Error(reply.value)); return; }
    try { waiting.resolve(JSON.parse(reply.value)); } catch (e) { waiting.reject(e); }
  });
  function call(name, args) {
    return new Promise(function (resolve, reject) {
      const id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent("olvanta-native-call", {
        detail: JSON.stringify({ id: id, function: name, args: args }),
      }));
    });
  }
  const bridge = {};
  for (const name of names) bridge[name] = function () { return call(name, Array.from(arguments)); };
  Object.defineProperty(window, "olvantaNative", { value: Object.freeze(bridge) });
}))js";

}  // namespace

std::optional<std::string> web_origin(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(uri.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = uri.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // rfind takes the last '@', so everything up to it is treated as user information.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // A colon only splits off a port when it follows any ']': "[::1]:8080" gives host "[::1]" and
  // port "8080", while for "[::1]" the whole authority is the host.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (const char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  const std::string_view default_port = scheme == "http" ? "80" : "443";
  std::string origin = scheme + "://" + lower(host);
  if (!port.empty() && port != default_port) origin += ":" + std::string(port);
  return origin;
}

// studio_origin must already be in web_origin's normalized form, because it is compared with the
// normalized origin as plain text.
Navigation decide_navigation(std::string_view uri, std::string_view studio_origin,
                             bool link_clicked) {
  // Frames the Studio's pages make themselves; they inherit or lack an origin and have no
  // address of their own to leave for.
  if (uri == "about:blank" || uri == "about:srcdoc") return Navigation::Allow;
  const auto origin = web_origin(uri);
  if (origin && *origin == studio_origin) return Navigation::Allow;
  // Addresses that are not http or https have no origin, so they are refused even when clicked.
  if (origin && link_clicked) return Navigation::OpenExternal;
  return Navigation::Refuse;
}

// Letters are widened one by one and every other character is copied: "Clip?.MOV" becomes
// "[cC][lL][iI][pP]?.[mM][oO][vV]".
std::string any_case_pattern(std::string_view pattern) {
  if (pattern == "*.*" || pattern == "*") return "*";
  std::string out;
  for (const char c : pattern) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out += '[';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string user_script_pattern(std::string_view studio_origin) {
  const auto scheme_end = studio_origin.find("://");
  if (scheme_end == std::string_view::npos) return std::string(studio_origin) + "/*";
  std::string_view host = studio_origin.substr(scheme_end + 3);
  const auto bracket = host.rfind(']');
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    host = host.substr(0, colon);
  return std::string(studio_origin.substr(0, scheme_end + 3)) + std::string(host) + "/*";
}

std::string bridge_world_script(const std::vector<std::string>& function_names,
                                std::string_view studio_origin) {
  // Only letters, digits and the characters of an address: safe inside a quoted literal.
  std::string origin;
  for (const char c : studio_origin)
    if (std::isalnum(static_cast<unsigned char>(c)) ||
        std::string_view(":/.[]-_").find(c) != std::string_view::npos)
      origin += c;
  std::string names = "[";
  for (const auto& name : function_names) {
    // A name that fails the check is skipped, so the page gets no function for it.
    if (!is_identifier(name)) continue;
    // The array starts as "[", so a size above 1 means an entry is already present and needs a
    // comma before the next one.
    if (names.size() > 1) names += ",";
    names += "\"" + name + "\"";
  }
  names += "]";
  // PAGE_SIDE is a parenthesized function expression; appending "(names);" calls it with the
  // array, for example (...)(["open_file"]);.
  const std::string page_side = std::string(PAGE_SIDE) + "(" + names + ");";
  // JSON-style string literal of the page side, for the script element's text.
  std::string literal = "\"";
  for (const char c : page_side) {
    switch (c) {
      case '"':
        literal += "\\\"";
        break;
      case '\\':
        literal += "\\\\";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '<':
        literal += "\\u003c";
        break;
      default:
        literal += c;
    }
  }
  literal += "\"";

  const std::string handler(BRIDGE_HANDLER);
  // The generated script does nothing outside the Studio's origin, in a sub-frame, or without the
  // handler. Otherwise it appends the page side as a script element, which runs it, and removes
  // the element again. It then forwards each call event that carries a numeric id to the handler,
  // treating postMessage's result as a promise. Because the page side JSON.parses a successful
  // answer, the native side must answer with JSON text. Failures travel back as the error's
  // message.
  return "(function () {\n"
         "  \"use strict\";\n"
         "  const handler = window.webkit && window.webkit.messageHandlers &&\n"
         "                  window.webkit.messageHandlers." +
         handler +
         ";\n"
         "  if (location.origin !== \"" +
         origin +
         "\" || window.top !== window) return;\n"
         "  if (!handler || !document.documentElement) return;\n"
         "  const script = document.createElement(\"script\");\n"
         "  script.textContent = " +
         literal +
         ";\n"
         "  document.documentElement.appendChild(script);\n"
         "  script.remove();\n"
         "  function answer(id, ok, value) {\n"
         "    document.dispatchEvent(new CustomEvent(\"olvanta-native-reply\", {\n"
         "      detail: JSON.stringify({ id: id, ok: ok, value: value }),\n"
         "    }));\n"
         "  }\n"
         "  document.addEventListener(\"olvanta-native-call\", function (event) {\n"
         "    let request;\n"
         "    try { request = JSON.parse(event.detail); } catch (e) { return; }\n"
         "    if (!request || typeof request.id !== \"number\") return;\n"
         "    handler.postMessage(JSON.stringify({ function: String(request.function),\n"
         "                                         args: Array.isArray(request.args) ? "
         "request.args : [] }))\n"
         "      .then(function (text) { answer(request.id, true, String(text)); },\n"
         "            function (error) { answer(request.id, false, String(error && error.message "
         "|| error)); });\n"
         "  });\n"
         "})();\n";
}

}  // namespace olv::shell
