// A compact JSON text writer for the large answers of this folder (the headset overview carries
// one row per desired and installed asset of every headset, tens of megabytes at a big venue).
// Writing the text directly avoids building a JSON tree of a million nodes per request.
//
// Strings are escaped as the wire answers escape them; bytes that are not valid UTF-8 become
// U+FFFD, as in every other answer.  Object keys are written in the order given.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olv::text {

// Appends the JSON escape of a quote, a backslash or a control character ("\n", "\u001f");
// false, appending nothing, for any other byte.  Shared with the canonical document writer, so
// stored documents and answers escape alike.
bool append_json_escape(std::string& out, unsigned char c);

class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out) {}

  JsonText& begin_object() { return open('{'); }
  JsonText& end_object() { return close('}'); }
  JsonText& begin_array() { return open('['); }
  JsonText& end_array() { return close(']'); }
  // The key of the next member of the object being written.
  JsonText& key(std::string_view name);

  JsonText& value(std::string_view text);
  JsonText& value(const std::string& text) { return value(std::string_view(text)); }
  JsonText& value(const char* text) { return value(std::string_view(text)); }
  JsonText& value(bool flag);
  JsonText& value(std::uint64_t number);
  JsonText& value(std::int64_t number);
  JsonText& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonText& value(double number);
  JsonText& value(const nlohmann::json& any);
  JsonText& null();
  template <class T>
  JsonText& value(const std::optional<T>& maybe) {
    return maybe ? value(*maybe) : null();
  }
  JsonText& value(const std::vector<std::string>& texts);
  // A value already written as JSON text by this writer (or one that writes alike), taken as is.
  JsonText& raw(std::string_view json_value);

  template <class T>
  JsonText& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

 private:
  JsonText& open(char bracket);
  JsonText& close(char bracket);
  void separate();

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace olv::text
