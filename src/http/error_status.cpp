/*
 * Maps each core::ErrorKind to an HTTP status and builds the {"detail": ...} error answer, with
 * NoSpace answered as 507.
 */
#include "http/error_status.hpp"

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
    case core::ErrorKind::NoSpace:
      return 507;  // Insufficient Storage
  }
  // Reached only for a kind value outside the listed enumerators.
  return 500;
}

Response error_response(const core::Error& error) {
  return Response::error(error_status(error.kind()), error.detail());
}

}  // namespace olv::http
