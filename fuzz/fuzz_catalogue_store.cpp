// The catalogue store document, read from disk as the catalogue service reads it: refused only
// with a schema error, and always refused when the text is not JSON, nests deeper than the JSON
// reader allows or holds a number beyond a double.  Once saved and loaded again, a store must
// stay the same.
#include "catalogues/cms_catalogues.hpp"
#include "content/common.hpp"
#include "fuzz_support.hpp"
#include "text/json_input.hpp"

namespace {

using namespace olv;

catalogues::CatalogueStore reload(const catalogues::CatalogueStore& store) {
  static fuzz::InputFile file("saved");
  catalogues::save_catalogue_store(file.path(), store);
  return catalogues::load_catalogue_store(file.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile file("store");
  const auto text = fuzz::as_text(data, size);
  const fuzz::JsonShape shape = fuzz::json_shape(text);
  catalogues::CatalogueStore store;
  try {
    store = catalogues::load_catalogue_store(file.write(text));
  } catch (const content::CmsSchemaError& e) {
    OLV_FUZZ_CHECK(*e.what() != '\0');
    return 0;
  }
  OLV_FUZZ_CHECK(shape.well_formed && shape.depth <= text::MAX_JSON_DEPTH && shape.object);
  // Empty assignment lists are kept on load but not written, so compare from the first reload.
  const catalogues::CatalogueStore written = reload(store);
  OLV_FUZZ_CHECK(written.catalogues == store.catalogues);
  OLV_FUZZ_CHECK(written.cleanup_intents == store.cleanup_intents);
  OLV_FUZZ_CHECK(reload(written) == written);
  return 0;
}
