// Request bodies checked against a request model, as every JSON route receives them.  Whether a
// body is accepted is worked out here independently of the validator: text that is not JSON,
// nests deeper than the reader allows or holds a number beyond a double is refused as undecodable
// JSON; a body that is not an object is refused as a whole; otherwise each field is refused on
// its own when it is missing and required, null where neither allowed nor optional, or of
// another type (an integer beyond the signed 64-bit range included).
#include <limits>

#include "fuzz_support.hpp"
#include "http/http.hpp"
#include "text/json_input.hpp"

namespace {

using namespace olv;
using http::FieldType;

const http::Model& model() {
  static const http::Model m = {
      {"name", FieldType::String},
      {"count", FieldType::Integer, false, false, 0},
      {"ratio", FieldType::Number, false, true},
      {"enabled", FieldType::Boolean, false, false, false},
      {"tags", FieldType::Array, false, false, http::json::array()},
      {"options", FieldType::Object, false, true},
      {"extra", FieldType::Any, false},
      {"limit", FieldType::Integer, true, true},
  };
  return m;
}

bool has_type(const http::json& v, FieldType type) {
  switch (type) {
    case FieldType::String:
      return v.is_string();
    case FieldType::Integer:
      return v.is_number_integer() &&
             (!v.is_number_unsigned() ||
              v.get<std::uint64_t>() <=
                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    case FieldType::Number:
      return v.is_number();
    case FieldType::Boolean:
      return v.is_boolean();
    case FieldType::Object:
      return v.is_object();
    case FieldType::Array:
      return v.is_array();
    case FieldType::Any:
      return true;
  }
  return false;
}

// Whether the field as sent passes, and the value the accepted body then holds for it.
bool field_passes(const http::Field& field, const http::json& in, http::json& expected) {
  const auto it = in.find(field.name);
  if (it == in.end() || (it->is_null() && !field.nullable)) {
    // Absent, or null where null is not a value of the field, which counts as absent.
    expected = field.default_value;
    return !field.required;
  }
  expected = *it;
  return it->is_null() || has_type(*it, field.type);
}

bool null_allowed(const http::Field& field) {
  return field.nullable || (!field.required && field.default_value.is_null());
}

void check_error_entries(const http::json& errors) {
  OLV_FUZZ_CHECK(errors.is_array() && !errors.empty());
  for (const auto& entry : errors) {
    OLV_FUZZ_CHECK(entry.is_object() && entry.size() == 3);
    OLV_FUZZ_CHECK(entry.contains("loc") && entry["loc"].is_array() && !entry["loc"].empty());
    OLV_FUZZ_CHECK(entry["loc"][0] == "body");
    OLV_FUZZ_CHECK(entry.contains("msg") && entry["msg"].is_string());
    OLV_FUZZ_CHECK(entry.contains("type") && entry["type"].is_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const fuzz::JsonShape shape = fuzz::json_shape(text);
  const bool decodable = shape.well_formed && shape.depth <= text::MAX_JSON_DEPTH;

  http::Request request;
  request.method = "POST";
  request.body.assign(text);
  http::json out;
  http::json errors;
  bool accepted = false;
  try {
    out = http::validate_model(request, model());
    accepted = true;
  } catch (const http::RequestValidationError& e) {
    errors = e.errors();
    check_error_entries(errors);
    (void)http::to_wire_json(errors);
  }

  if (!decodable) {
    OLV_FUZZ_CHECK(!accepted);
    OLV_FUZZ_CHECK(errors.size() == 1 && errors[0]["type"] == "value_error.jsondecode");
    return 0;
  }
  OLV_FUZZ_CHECK(accepted || errors[0]["type"] != "value_error.jsondecode");
  if (!shape.object) {
    OLV_FUZZ_CHECK(!accepted && errors.size() == 1 && errors[0]["type"] == "type_error.dict");
    return 0;
  }

  const http::json in = http::json::parse(text);
  std::size_t failing = 0;
  http::json expected = in;
  for (const auto& field : model()) {
    http::json value;
    if (field_passes(field, in, value))
      expected[field.name] = std::move(value);
    else
      ++failing;
  }
  if (failing == 0) {
    OLV_FUZZ_CHECK(accepted);
    OLV_FUZZ_CHECK(out == expected);
    for (const auto& field : model()) {
      const auto& value = out.at(field.name);
      OLV_FUZZ_CHECK(value.is_null() ? null_allowed(field) : has_type(value, field.type));
    }
    OLV_FUZZ_CHECK(fuzz::depth_of(out) <= text::MAX_JSON_DEPTH);
    (void)http::to_wire_json(out);
  } else {
    OLV_FUZZ_CHECK(!accepted);
    OLV_FUZZ_CHECK(errors.size() == failing);
    for (const auto& entry : errors) OLV_FUZZ_CHECK(entry["loc"].size() == 2);
  }
  return 0;
}
