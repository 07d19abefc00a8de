// Error kinds: what went wrong, told apart by what the caller can do about it.  Content and
// services throw them; only the HTTP edge turns a kind into a status, so no service needs to know
// which answer its failure becomes.
//
// Header only: the HTTP layer maps these without linking anything above it.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace olv::core {

enum class ErrorKind {
  Invalid,        // the request is malformed or a value in it is refused
  NotFound,       // it names something that does not exist
  Conflict,       // it clashes with the current state of the Studio
  Unprocessable,  // its body does not have the shape the operation takes
  Unavailable,    // the Studio cannot do it: a stored document that does not load, a failing peer
  NoSpace,        // a write found the data disk full: the operator can make room and try again
};

// The root of every error kind.  The detail is what the caller is shown: the message text, or a
// structured object or array when the caller needs more than a sentence.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind), detail_(message) {}
  Error(ErrorKind kind, const char* message) : Error(kind, std::string(message)) {}
  // A structured detail; what() holds its compact JSON text (a string detail is the message).
  Error(ErrorKind kind, nlohmann::json detail)
      : std::runtime_error(text_of(detail)), kind_(kind), detail_(std::move(detail)) {}

  ErrorKind kind() const noexcept { return kind_; }
  const nlohmann::json& detail() const noexcept { return detail_; }

 private:
  static std::string text_of(const nlohmann::json& detail) {
    if (detail.is_string()) return detail.get<std::string>();
    return detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  ErrorKind kind_;
  nlohmann::json detail_;
};

// One class per kind, for code that raises a kind of its own rather than a document error.
template <ErrorKind K>
class KindError : public Error {
 public:
  explicit KindError(const std::string& message) : Error(K, message) {}
  explicit KindError(const char* message) : Error(K, message) {}
  explicit KindError(nlohmann::json detail) : Error(K, std::move(detail)) {}
};

using InvalidError = KindError<ErrorKind::Invalid>;
using NotFoundError = KindError<ErrorKind::NotFound>;
using ConflictError = KindError<ErrorKind::Conflict>;
using UnprocessableError = KindError<ErrorKind::Unprocessable>;
using UnavailableError = KindError<ErrorKind::Unavailable>;

}  // namespace olv::core
