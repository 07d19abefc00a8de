#include "http/error_status.hpp"

#include "core/save_error.hpp"

namespace olv::http {

int error_status(core::ErrorKind kind) {
  switch (kind) {
    case core::ErrorKind::Invalid:
      return 400;
    case core::ErrorKind::NotFound:
      return 404;
    case core::ErrorKind::Conflict:
      return 409;
    case core::ErrorKind::Unprocessable:
      return 422;
    case core::ErrorKind::Unavailable:
      return 500;
  }
  return 500;
}

Response error_response(const core::Error& error) {
  // A write that found the data disk full: 507 Insufficient Storage, whatever wrote it.
  if (const auto* save = dynamic_cast<const core::SaveError*>(&error); save && save->no_space())
    return Response::error(507, error.detail());
  return Response::error(error_status(error.kind()), error.detail());
}

}  // namespace olv::http
