// Frame endpoints: health, connectivity probe, build information, shutdown, restart and the
// language catalogue.
#include <unistd.h>

#include "app/app.hpp"
#include "content/language_catalog.hpp"
#include "platform/self_process.hpp"

namespace olv::app {

void register_frame_routes(http::Router& r, App& app) {
  using http::Request;
  using http::Response;

  r.get("/health", [&app](Request&) { return Response::json(app.health()); });

  r.get("/generate_204", [](Request&) { return Response::empty(204); }, {.exec = http::Exec::Loop});

  r.get("/config/mode", [&app](Request&) { return Response::json(app.build_info()); });

  r.get("/config/languages", [](Request&) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& lang : content::languages_for_display())
      rows.push_back({{"code", lang.code}, {"name", lang.name}});
    return Response::json({{"languages", rows}});
  });

  // Runs on the loop: the headset sends of the pre-exit sequence belong there.
  r.post("/shutdown",
         [&app](Request&) {
           app.pre_exit_sequence();
           app.terminate_later();
           return Response::json(
               {{"ok", true}, {"message", "Requesting logs from headsets, then shutting down..."}});
         },
         {.exec = http::Exec::Loop});

  r.post("/api/app/restart",
         [&app](Request&) {
           try {
             // The replacement waits for this process's instance lock instead of refusing to start.
             platform::spawn_replacement({"OLVANTA_RESTART_OF=" + std::to_string(::getpid())});
           } catch (const std::exception& e) {
             app.log().warning(std::string("Could not spawn replacement process for restart: ") +
                               e.what());
             return Response::json({{"ok", false},
                                    {"error",
                                     "Could not restart Olvanta Studio automatically. Please close "
                                     "and reopen it manually."}});
           }
           app.pre_exit_sequence();
           app.terminate_later();
           return Response::json({{"ok", true}, {"message", "Restarting Olvanta Studio..."}});
         },
         {.exec = http::Exec::Loop});
}

}  // namespace olv::app
