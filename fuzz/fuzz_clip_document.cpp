// Clip documents as stored on disk, read as the library reads a stored clip: the document reader
// refuses with MalformedDataError whatever is not a JSON object it can parse (too deep, a number
// beyond a double and a byte-order mark included) and accepts every other object; the clip reader
// refuses only with a schema error.  The canonical text of any document parses as the same value,
// and an accepted clip written canonically loads back as the same clip and writes as the same
// text.
#include "content/common.hpp"
#include "content/media.hpp"
#include "fuzz_support.hpp"
#include "text/json_input.hpp"

namespace {

using namespace olv;

void check_canonical_text(const fuzz::json& document) {
  const std::string text = content::dumps_canonical(document);
  OLV_FUZZ_CHECK(!text.empty() && text.back() == '\n');
  OLV_FUZZ_CHECK(fuzz::json::parse(text) == document);
  for (const auto& [key, value] : document.items()) (void)content::literal(value);
}

void check_round_trip(const content::MediaClip& clip) {
  static fuzz::InputFile file("canonical");
  const std::string text = content::dumps_canonical(content::media_to_dict(clip));
  const content::MediaClip again = content::load_media(file.write(text));
  OLV_FUZZ_CHECK(again == clip);
  OLV_FUZZ_CHECK(content::dumps_canonical(content::media_to_dict(again)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile file("document");
  const auto text = fuzz::as_text(data, size);
  const fuzz::JsonShape shape = fuzz::json_shape(text);
  const bool readable = shape.well_formed && shape.depth <= text::MAX_JSON_DEPTH &&
                        shape.object && !text.starts_with("\xEF\xBB\xBF");
  const auto& path = file.write(text);

  fuzz::json document;
  try {
    document = content::load_json_document(path);
  } catch (const content::MalformedDataError& e) {
    OLV_FUZZ_CHECK(!readable && *e.what() != '\0');
  }
  if (readable) {
    OLV_FUZZ_CHECK(document.is_object());
    OLV_FUZZ_CHECK(fuzz::depth_of(document) <= text::MAX_JSON_DEPTH);
    check_canonical_text(document);
  }

  try {
    const content::MediaClip clip = content::load_media(path);
    OLV_FUZZ_CHECK(readable);
    check_round_trip(clip);
  } catch (const content::CmsSchemaError& e) {
    OLV_FUZZ_CHECK(*e.what() != '\0');
  }
  return 0;
}
