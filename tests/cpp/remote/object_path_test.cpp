/*
 * Pins down both halves of object addressing: how a prefix and a name join into one key whatever
 * slashes surround the prefix, and how that key is percent-encoded, segment by segment, for a
 * request URL.
 */
#include "remote/object_path.h"

#include <gtest/gtest.h>

#include "remote/remote_store.h"

namespace qv {
namespace {

TEST(ObjectPath, PrefixSlashesAddressTheSameKeys) {
  struct Case {
    const char* prefix;
    const char* name;
    const char* key;
  };
  // Runs of slashes collapse and slashes at the edges vanish, so "a//b/" gives "a/b/manifest.json"
  // and "/" acts like the empty prefix.
  const Case cases[] = {
      {"", "snapshot.json", "snapshot.json"},          {"db", "manifest.json", "db/manifest.json"},
      {"db/", "manifest.json", "db/manifest.json"},    {"/db", "manifest.json", "db/manifest.json"},
      {"a//b/", "manifest.json", "a/b/manifest.json"}, {"/", "payloads.bin", "payloads.bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(object_path_under(c.prefix, c.name).key(), c.key) << c.prefix;
  }
  EXPECT_EQ(object_path_under("db/", "x"), object_path_under("db", "x"));
}

TEST(ObjectPath, SegmentsAreEscapedForTheUrl) {
  EXPECT_EQ(ObjectPath::from_text("my db/a b+c/é~x_y-z.bin").url_path(),
            "my%20db/a%20b%2Bc/%C3%A9~x_y-z.bin");
  // Dot segments must reach the store as keys, not be folded away by URL normalisation.
  EXPECT_EQ(ObjectPath::from_text("./../x").url_path(), "%2E/%2E%2E/x");
  EXPECT_EQ(ObjectPath::from_text("q?x#y%").url_path(), "q%3Fx%23y%25");
}

}  // namespace
}  // namespace qv
