// A refusal whose answer names its machine reason and the headsets concerned beside the
// operator's message: the seek family's 409s and those of bringing a headset into the show.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace olv::playback {

class SeekRefusal : public core::Error {
 public:
  SeekRefusal(std::string reason, std::vector<std::string> headsets, const std::string& detail)
      : core::Error(core::ErrorKind::Conflict, detail),
        reason_(std::move(reason)),
        headsets_(std::move(headsets)) {}
  const std::string& reason() const { return reason_; }
  const std::vector<std::string>& headsets() const { return headsets_; }

 private:
  std::string reason_;
  std::vector<std::string> headsets_;
};

}  // namespace olv::playback
