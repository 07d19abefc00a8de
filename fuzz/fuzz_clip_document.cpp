// Clip documents as stored on disk: read and parsed, validated into a clip, and written back in
// canonical form.  The canonical text of an accepted clip must load as the same clip and write
// as the same text; the canonical text of any document must parse as the same value.
#include "content/common.hpp"
#include "content/media.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace olv;

void check_canonical_text(const fuzz::json& document) {
  std::string text;
  try {
    text = content::dumps_canonical(document);
  } catch (const content::MalformedDataError&) {
    return;
  }
  OLV_FUZZ_CHECK(!text.empty() && text.back() == '\n');
  OLV_FUZZ_CHECK(fuzz::json::parse(text) == document);
  for (const auto& [key, value] : document.items()) (void)content::literal(value);
}

void check_round_trip(const content::MediaClip& clip) {
  const std::string text = content::dumps_canonical(content::media_to_dict(clip));
  const content::MediaClip again = content::media_from_dict(fuzz::json::parse(text));
  OLV_FUZZ_CHECK(again == clip);
  OLV_FUZZ_CHECK(content::dumps_canonical(content::media_to_dict(again)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile file;
  const auto text = fuzz::as_text(data, size);
  if (fuzz::nests_deeper_than(text)) return 0;
  fuzz::json document;
  try {
    document = content::load_json_document(file.write(text));
  } catch (const content::MalformedDataError&) {
    return 0;
  } catch (const fuzz::json::out_of_range& e) {
    if (!fuzz::is_number_overflow(e)) throw;
    return 0;
  }
  OLV_FUZZ_CHECK(document.is_object());
  if (fuzz::holds_wide_unsigned(document)) return 0;
  check_canonical_text(document);
  try {
    check_round_trip(content::media_from_dict(document));
  } catch (const content::CmsSchemaError&) {
  }
  return 0;
}
