/*
 * Registers three read-only GET routes over a ShowLog: a paged list, one record, and a CSV export
 * of one record. Each handler reads its path or query values, checks them, and wraps the log's
 * result in a JSON or text response. Bad query values surface as core::InvalidError thrown out of
 * the handler. The lambdas capture the log by reference, so it must outlive the router.
 */
#include "shows/show_routes.hpp"

#include <string>

#include "core/errors.hpp"
#include "text/whole_number.hpp"

namespace olv::shows {

namespace {

// A whole-number query parameter; the default when it is absent, 400 when it is not a number.
std::size_t count_param(const http::Request& request, std::string_view name, std::size_t fallback) {
  const auto value = request.query_param(name);
  if (!value) return fallback;
  const auto number = text::parse_whole_number(*value);
  if (!number) throw core::InvalidError("'" + std::string(name) + "' must be a whole number");
  return static_cast<std::size_t>(*number);
}

}  // namespace

void register_show_routes(http::Router& router, const ShowLog& shows) {
  router.get("/shows", [&shows](http::Request& request) {
    const std::size_t offset = count_param(request, "offset", 0);
    // A limit of 0 becomes 1 and anything above SHOWS_PAGE_MAX becomes that maximum, so limit=0
    // lists one show; the offset is passed on unclamped.
    const std::size_t limit =
        std::clamp<std::size_t>(count_param(request, "limit", SHOWS_PAGE_DEFAULT), 1, SHOWS_PAGE_MAX);
    return http::Response::json(shows.list(offset, limit));
  });
  router.get("/shows/{show_id}", [&shows](http::Request& request) {
    return http::Response::json(shows.record(request.param("show_id")));
  });
  router.get("/shows/{show_id}/export", [&shows](http::Request& request) {
    const std::string format = request.query_param("format").value_or("csv");
    // Only csv is accepted, and an absent format defaults to it, so a request without the
    // parameter answers the same as format=csv.
    if (format != "csv") throw core::InvalidError("Unknown export format '" + format + "' (csv)");
    const std::string id = request.param("show_id");
    auto response = http::Response::text(show_csv(shows.record(id)), "text/csv; charset=utf-8");
    response.headers.set("Content-Disposition", "attachment; filename=\"show-" + id + ".csv\"");
    return response;
  });
}

}  // namespace olv::shows
