// Errors of the OS layer.
#pragma once

#include <stdexcept>

namespace olv::platform {

// An operating-system facility failed or could not be read.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kernel refused the operation for lack of permission (EPERM, EACCES).
class AccessDenied : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

}  // namespace olv::platform
