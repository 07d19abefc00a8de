// The wall clock as the system's records and the headsets see it.
#pragma once

namespace olv::core {

// Now in seconds since the Unix epoch (with the fraction): the default clock of the services,
// which take `now` as an argument so that tests can supply their own.
double wall_seconds();

}  // namespace olv::core
