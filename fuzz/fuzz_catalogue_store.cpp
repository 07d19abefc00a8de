// The catalogue store document: read from disk and validated into catalogues, assignments and
// cleanup intents.  Once written back and read again, a store must stay the same.
#include "catalogues/cms_catalogues.hpp"
#include "content/common.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace olv;

catalogues::CatalogueStore reload(const catalogues::CatalogueStore& store) {
  const std::string text = content::dumps_canonical(catalogues::store_to_dict(store));
  return catalogues::store_from_dict(fuzz::json::parse(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile file;
  const auto text = fuzz::as_text(data, size);
  if (fuzz::nests_deeper_than(text)) return 0;
  try {
    const fuzz::json document = content::load_json_document(file.write(text));
    if (fuzz::holds_wide_unsigned(document)) return 0;
    const catalogues::CatalogueStore store = catalogues::store_from_dict(document);
    // Empty assignment lists are kept on load but not written, so compare from the first reload.
    const catalogues::CatalogueStore written = reload(store);
    OLV_FUZZ_CHECK(written.catalogues == store.catalogues);
    OLV_FUZZ_CHECK(written.cleanup_intents == store.cleanup_intents);
    OLV_FUZZ_CHECK(reload(written) == written);
  } catch (const content::CmsSchemaError&) {
  } catch (const fuzz::json::out_of_range& e) {
    if (!fuzz::is_number_overflow(e)) throw;
  }
  return 0;
}
