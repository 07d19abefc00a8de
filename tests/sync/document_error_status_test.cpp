// The stored-document error families and the status each is answered with.  Here because sync sees
// all three families: the content layer's, the catalogue store's and asset serving's.
#include <gtest/gtest.h>

#include "catalogues/cms_catalogues.hpp"
#include "content/common.hpp"
#include "http/error_status.hpp"
#include "sync/asset_serving.hpp"

namespace olv::sync {
namespace {

template <class E>
int status_of() {
  try {
    throw E("message");
  } catch (const content::CmsSchemaError& e) {  // every family is caught as a document error
    EXPECT_STREQ(e.what(), "message");
    EXPECT_EQ(e.detail(), "message");
    return http::error_status(e.kind());
  }
  return 0;
}

TEST(DocumentErrorStatus, EachClassAnswersTheStatusOfItsKind) {
  struct Case {
    const char* name;
    int status;
    int expected;
  };
  using namespace content;
  using namespace catalogues;
  const Case cases[] = {
      {"CmsSchemaError", status_of<CmsSchemaError>(), 400},
      {"MalformedDataError", status_of<MalformedDataError>(), 400},
      {"UnsupportedSchemaVersionError", status_of<UnsupportedSchemaVersionError>(), 400},
      {"DuplicateLanguageError", status_of<DuplicateLanguageError>(), 400},
      {"PortableFormatError", status_of<PortableFormatError>(), 400},
      {"ClipIdImmutableError", status_of<ClipIdImmutableError>(), 409},
      {"DuplicateClipNumberError", status_of<DuplicateClipNumberError>(), 409},
      {"ClipNumberNotFoundError", status_of<ClipNumberNotFoundError>(), 404},
      {"ClipIdConflictError", status_of<ClipIdConflictError>(), 409},
      {"CatalogueIdConflictError", status_of<CatalogueIdConflictError>(), 409},
      {"CatalogueError", status_of<CatalogueError>(), 400},
      {"CatalogueNotFoundError", status_of<CatalogueNotFoundError>(), 404},
      {"CatalogueNameError", status_of<CatalogueNameError>(), 400},
      // A subclass may answer otherwise than its parent.
      {"DuplicateCatalogueNameError", status_of<DuplicateCatalogueNameError>(), 409},
      {"CatalogueMembershipError", status_of<CatalogueMembershipError>(), 400},
      {"AssetNotFoundError", status_of<AssetNotFoundError>(), 404},
      {"AssetVersionMismatchError", status_of<AssetVersionMismatchError>(), 409},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.name;
}

}  // namespace
}  // namespace olv::sync
