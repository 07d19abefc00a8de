// The update endpoints: thin adapters over the updater.
#include "updater/updater.hpp"

namespace olv::updater {

void register_update_routes(http::Router& router, Updater& updater) {
  using http::Request;
  using http::Response;
  // Reads the kept result only; never a network request.
  router.get("/api/update/status",
             [&updater](Request&) { return Response::json(updater.status()); },
             {.exec = http::Exec::Loop});
  // The check runs in the background; its outcome shows in the status later.
  router.post("/api/update/check",
              [&updater](Request&) {
                updater.request_check(true);
                return Response::json({{"ok", true}});
              },
              {.exec = http::Exec::Loop});
  // Blocks for the download and the checks, so it runs on a worker.
  router.post("/api/update/install",
              [&updater](Request&) { return Response::json(updater.install()); });
}

}  // namespace olv::updater
