// The Studio's route index: every (method, path) of every route reaches that route's own handler,
// none is registered twice, and none is shadowed by an earlier pattern.
#include <gtest/gtest.h>
#include "build_dirs.hpp"

#include <set>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "http/server.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

// A path the pattern matches: each "{name}" becomes a sample segment, "{name:path}" two.
std::string sample_path(const std::vector<std::string>& segments) {
  // The ":path}" case is tested first because such a segment also starts with '{' and would
  // otherwise get the one-segment sample; for example {"api", "files", "{rest:path}"} gives
  // "/api/files/sample-dir/sample-file", while {"api", "clips", "{id}"} gives
  // "/api/clips/sample-7".
  std::string path;
  for (const auto& segment : segments) {
    path += '/';
    if (segment.starts_with('{') && segment.ends_with(":path}"))
      path += "sample-dir/sample-file";
    else if (segment.starts_with('{'))
      path += "sample-7";
    else
      path += segment;
  }
  // A pattern with no segments is the root, so it becomes "/" rather than an empty path.
  return path.empty() ? "/" : path;
}

TEST(RouteIndex, EveryRouteIsReachedAndNoneIsShadowedOrRepeated) {
  TempDir tmp;
  core::Paths paths{OLVANTA_SOURCE_DIR, tmp.path() / "data"};
  app::App studio(paths, 0);
  const auto& router = studio.router();

  ASSERT_FALSE(router.routes().empty());
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& route : router.routes()) {
    // insert reports false for a (method, pattern) pair already in the set, which marks a second
    // registration.
    EXPECT_TRUE(seen.insert({route.method, route.pattern}).second)
        << route.method << " " << route.pattern << " is registered twice";
    const std::string path = sample_path(route.segments);
    auto match = router.match(route.method, path);
    ASSERT_TRUE(match.has_value()) << route.method << " " << path << " matches nothing";
    // The match points at whichever route claimed the sample path; a pointer to any other route
    // means a different pattern captured a path meant for this one.
    EXPECT_EQ(match->route, &route) << route.method << " " << route.pattern
                                    << " is shadowed by " << match->route->pattern;
  }
  std::set<std::string> ws_seen;
  for (const auto& route : router.websocket_routes()) {
    EXPECT_TRUE(ws_seen.insert(route.pattern).second) << route.pattern << " is registered twice";
    // WebSocket routes carry no method, so repeats are judged by pattern alone and matching takes
    // only the path.
    auto match = router.match_websocket(sample_path(route.segments));
    ASSERT_TRUE(match.has_value()) << route.pattern << " matches nothing";
    EXPECT_EQ(match->route, &route) << route.pattern << " is shadowed by " << match->route->pattern;
  }
}

TEST(RouteIndex, TheRouterIsFrozenOnceTheServerListens) {
  http::Router router;
  router.get("/early", [](http::Request&) { return http::Response::empty(); });
  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  http::Server server(router, options);
  // Routes may be added until listen() is called; after that any registration must throw
  // std::logic_error.
  EXPECT_FALSE(router.frozen());
  server.listen();
  EXPECT_TRUE(router.frozen());
  EXPECT_THROW(router.get("/late", [](http::Request&) { return http::Response::empty(); }),
               std::logic_error);
}

}  // namespace
}  // namespace olv::test
