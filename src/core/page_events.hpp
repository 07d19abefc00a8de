// What the subsystems tell the operator pages: one JSON event at a time, from any thread.  The
// dashboard channel of the pages implements it; the subsystems below it know only this face.
#pragma once

#include <nlohmann/json.hpp>

namespace olv::core {

class PageEvents {
 public:
  virtual ~PageEvents() = default;
  // Sends the event to every open page.  Never blocks: off the event loop it is handed over.
  virtual void push(const nlohmann::json& event) = 0;
};

}  // namespace olv::core
