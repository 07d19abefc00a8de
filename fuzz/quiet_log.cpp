// The log sink of the fuzz targets: parsers that log a refused input (the MP4 reader does) would
// otherwise write a line per execution.  The message is still built by the caller.
#include "core/logging.hpp"

namespace olv::core {

void write_log(LogLevel, std::string_view, std::string_view) {}

}  // namespace olv::core
