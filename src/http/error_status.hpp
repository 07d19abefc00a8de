// The one place where error kinds become HTTP answers: {"detail": detail} with the kind's status.
// The server answers every kind a handler lets through this way; asynchronous answers use the same
// function.
#pragma once

#include "core/errors.hpp"
#include "http/http.hpp"

namespace olv::http {

// 400, 404, 409, 422 or 500.
int error_status(core::ErrorKind kind);

// {"detail": error.detail()} with the status of the error's kind.
Response error_response(const core::Error& error);

}  // namespace olv::http
