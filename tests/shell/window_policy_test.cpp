// The window's address rules and the dialogs' any-case patterns, without a display.
#include "shell/window_policy.hpp"

#include <gtest/gtest.h>

namespace olv::shell {
namespace {

// Checks the shell's window rules against tables of cases, with no display needed. web_origin
// reduces an address to its scheme, lowercase host and any non-default port, and gives nothing for
// non-web or malformed addresses. decide_navigation compares that origin with the studio's own to
// allow, refuse or open the address outside. The dialog-pattern and bridge-script helpers are
// checked for the exact text they produce.
TEST(WindowPolicy, OriginsOfAddresses) {
  struct Case {
    std::string uri;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8765/studio", "http://127.0.0.1:8765"},
      {"HTTP://LocalHost:8765/x?y#z", "http://localhost:8765"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"https://example.org:443", "https://example.org"},
      {"http://user:pw@127.0.0.1:8765/", "http://127.0.0.1:8765"},
      {"http://[::1]:8765/studio", "http://[::1]:8765"},
      {"http://127.0.0.1:87a5/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"http:///nohost", std::nullopt},
  };
  // The streamed address names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(web_origin(c.uri), c.origin) << c.uri;
}

TEST(WindowPolicy, TheWindowStaysOnTheStudiosOwnAddress) {
  const std::string studio = "http://127.0.0.1:8765";
  struct Case {
    std::string uri;
    bool clicked;
    Navigation expected;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8765/library", false, Navigation::Allow},
      {"about:blank", false, Navigation::Allow},
      {"about:srcdoc", false, Navigation::Allow},
      {"http://localhost:8765/studio", false, Navigation::Refuse},  // same server, other origin
      {"http://127.0.0.1:8766/", false, Navigation::Refuse},
      {"https://vendor.example/manual", true, Navigation::OpenExternal},
      {"https://vendor.example/manual", false, Navigation::Refuse},
      {"file:///etc/passwd", true, Navigation::Refuse},
      {"javascript:alert(1)", true, Navigation::Refuse},
      {"data:text/html,<script>1</script>", true, Navigation::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_navigation(c.uri, studio, c.clicked), c.expected) << c.uri;
}

TEST(WindowPolicy, DialogPatternsMatchAnyLetterCase) {
  EXPECT_EQ(any_case_pattern("*.mp4"), "*.[mM][pP]4");
  EXPECT_EQ(any_case_pattern("*.ovclip"), "*.[oO][vV][cC][lL][iI][pP]");
  // "*.*" becomes a bare "*", so files without a dot also match.
  EXPECT_EQ(any_case_pattern("*.*"), "*");
}

TEST(WindowPolicy, BridgeScriptIsBoundToTheStudiosOrigin) {
  const std::string script = bridge_world_script(
      {"toggle_fullscreen", "bad name\"", "save_export_file"}, "http://127.0.0.1:8765\"<x>");
  // Quote and angle brackets in the origin are dropped, not escaped: "8765\"<x>" appears as
  // "8765x".
  EXPECT_NE(script.find("location.origin !== \"http://127.0.0.1:8765x\""), std::string::npos);
  // Names containing a space or quote are left out, and the kept names appear as escaped quoted
  // text.
  EXPECT_NE(script.find("[\\\"toggle_fullscreen\\\",\\\"save_export_file\\\"]"), std::string::npos);
  EXPECT_EQ(script.find("bad name"), std::string::npos);
  EXPECT_EQ(script.find('<'), std::string::npos);  // nothing that could end a script element
  // The match pattern keeps scheme and host, including IPv6 brackets, and drops the port.
  EXPECT_EQ(user_script_pattern("http://127.0.0.1:8765"), "http://127.0.0.1/*");
  EXPECT_EQ(user_script_pattern("http://[::1]:8765"), "http://[::1]/*");
}

}  // namespace
}  // namespace olv::shell
