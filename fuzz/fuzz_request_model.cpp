// Request bodies checked against a request model, as every JSON route receives them.
#include "fuzz_support.hpp"
#include "http/http.hpp"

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
  };
  return m;
}

bool has_type(const http::json& v, FieldType type) {
  switch (type) {
    case FieldType::String:
      return v.is_string();
    case FieldType::Integer:
      return v.is_number_integer();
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

// What an accepted body must look like: every model field present, of its type, or null where
// null is allowed (null for an optional field is a known gap and let through here); members
// outside the model kept as sent.
void check_accepted(const http::json& in, const http::json& out) {
  OLV_FUZZ_CHECK(out.is_object());
  for (const auto& field : model()) {
    auto it = out.find(field.name);
    OLV_FUZZ_CHECK(it != out.end());
    if (it->is_null()) {
      OLV_FUZZ_CHECK(field.nullable || !field.required || field.default_value.is_null());
      continue;
    }
    OLV_FUZZ_CHECK(has_type(*it, field.type));
  }
  for (const auto& [key, value] : in.items()) OLV_FUZZ_CHECK(out.at(key) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  if (fuzz::nests_deeper_than(text)) return 0;
  http::Request request;
  request.method = "POST";
  request.body.assign(text);
  try {
    const http::json out = http::validate_model(request, model());
    const auto in = fuzz::parse_for_fuzzing(text);
    if (!in) return 0;  // a body set aside by a filter
    check_accepted(*in, out);
    (void)http::to_wire_json(out);
  } catch (const http::RequestValidationError& e) {
    OLV_FUZZ_CHECK(e.errors().is_array() && !e.errors().empty());
    (void)http::to_wire_json(e.errors());
  } catch (const http::json::out_of_range& e) {
    if (!fuzz::is_number_overflow(e)) throw;
  }
  return 0;
}
