/*
 * Writes compact JSON straight into the caller's string. Every item first calls separate, which
 * adds a comma unless the item opens the innermost container or follows a key; first_ keeps one
 * flag per open container and after_key_ marks a pending key. Callers pair each begin with its end
 * and give each key one value.
 */
#include "text/json_text.hpp"

#include <cstdio>

#include "text/utf8.hpp"

namespace olv::text {

bool append_json_escape(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      if (c >= 0x20) return false;
      out += "\\u00";
      out.push_back(HEX[(c >> 4) & 0x0F]);
      out.push_back(HEX[c & 0x0F]);
      return true;
  }
}

namespace {

void escape_into(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Printable ASCII other than quote and backslash stays in the pending run, which is copied
    // later in one append.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A well-formed multibyte sequence moves i past itself and stays in the run; otherwise i
      // stays on the bad byte, which the replacement character stands for.
      if (decode_utf8(text, i)) continue;
    }
    out.append(text.substr(run, i - run));
    // Quotes, backslashes and control characters are escaped; a byte that is not UTF-8 becomes
    // the replacement character.
    if (!append_json_escape(out, c)) out += "\xEF\xBF\xBD";
    ++i;
    run = i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

}  // namespace

void JsonText::separate() {
  if (after_key_) {
    // A value right after its key takes no comma and leaves the container's flag alone, since key
    // already cleared it.
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    // Example: after begin_array and value(1), first_.back() is false, so value(2) writes a comma
    // first, giving [1,2.
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonText& JsonText::open(char bracket) {
  separate();
  out_.push_back(bracket);
  first_.push_back(true);
  return *this;
}

JsonText& JsonText::close(char bracket) {
  first_.pop_back();
  out_.push_back(bracket);
  return *this;
}

JsonText& JsonText::key(std::string_view name) {
  separate();
  escape_into(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonText& JsonText::value(std::string_view text) {
  separate();
  escape_into(out_, text);
  return *this;
}

JsonText& JsonText::value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonText& JsonText::value(std::uint64_t number) {
  separate();
  out_ += std::to_string(number);
  return *this;
}

JsonText& JsonText::value(std::int64_t number) {
  separate();
  out_ += std::to_string(number);
  return *this;
}

JsonText& JsonText::value(double number) {
  // Few per answer: the JSON library's shortest round-trip form, as elsewhere on the wire.
  return value(nlohmann::json(number));
}

JsonText& JsonText::value(const nlohmann::json& any) {
  separate();
  out_ += any.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return *this;
}

JsonText& JsonText::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonText& JsonText::raw(std::string_view json_value) {
  separate();
  out_.append(json_value);
  return *this;
}

JsonText& JsonText::value(const std::vector<std::string>& texts) {
  begin_array();
  for (const auto& text : texts) value(text);
  return end_array();
}

}  // namespace olv::text
