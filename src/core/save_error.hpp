// A write to the data folder that failed: what could not be saved, in the operator's words ("the
// clip", "the cartridge"), and why, from the file system's error.  The file that was being
// replaced keeps its previous content (documents are replaced atomically).  Lack of space is an
// error kind of its own, since the operator can do something about it.
//
// Header only, like the error kinds it belongs to.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "core/errors.hpp"

namespace olv::core {

inline bool is_no_space(const std::error_code& reason) {
  return reason == std::errc::no_space_on_device || reason == std::error_code(EDQUOT, std::generic_category());
}

inline std::string save_failure_message(const std::string& what, const std::error_code& reason) {
  if (is_no_space(reason)) return "Not enough space on the data disk to save " + what;
  std::string why;
  if (reason == std::errc::read_only_file_system) {
    why = "the data disk is read-only";
  } else if (reason == std::errc::permission_denied ||
             reason == std::errc::operation_not_permitted) {
    why = "the data folder may not be written to";
  } else if (reason == std::errc::io_error) {
    why = "the data disk reported an input/output error";
  } else {
    why = reason.message();
  }
  return "Could not save " + what + ": " + why;
}

class SaveError : public Error {
 public:
  SaveError(const std::string& what, const std::error_code& reason)
      : Error(kind_of(reason), save_failure_message(what, reason)), reason_(reason) {}
  // The same reason with a message of the caller's.
  SaveError(const std::error_code& reason, const std::string& message)
      : Error(kind_of(reason), message), reason_(reason) {}
  const std::error_code& reason() const noexcept { return reason_; }
  bool no_space() const noexcept { return is_no_space(reason_); }

 private:
  static ErrorKind kind_of(const std::error_code& reason) {
    return is_no_space(reason) ? ErrorKind::NoSpace : ErrorKind::Unavailable;
  }

  std::error_code reason_;
};

// Runs `write` and turns a file-system failure inside it into a SaveError naming `what`.  The
// outermost call names the write: an inner one's SaveError passes through unchanged.
template <class F>
auto saving(const std::string& what, F&& write) -> decltype(write()) {
  try {
    return write();
  } catch (const std::system_error& e) {
    throw SaveError(what, e.code());
  }
}

}  // namespace olv::core
