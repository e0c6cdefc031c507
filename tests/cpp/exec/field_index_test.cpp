/*
 * Checks that collect_field_indexes follows the order of the names it is given, skips names
 * without an index and looks only in the given collection.
 */
#include "exec/field_index.h"

#include <gtest/gtest.h>

#include "exec_fixture.h"

namespace qv::testing_exec {
namespace {

class FieldIndexList : public ExecTest {};

TEST_F(FieldIndexList, IndexesOfTheNamedFieldsInOrderWithoutTheMissing) {
  put_c("a", R"("x":1,"y":2)");
  index("y");
  index("x");
  const std::vector<std::string> names = {"x", "none", "y"};
  const std::vector<FieldIndexRef> got = collect_field_indexes(names, db, coll("c"));
  ASSERT_EQ(got.size(), 2u);  // shorter than the list: "none" has no index
  EXPECT_EQ(got[0].sorted, field_index(db, coll("c"), "x").sorted);
  EXPECT_EQ(got[1].sorted, field_index(db, coll("c"), "y").sorted);
  // Without this, one index returned for both names would pass the two checks above.
  EXPECT_NE(got[0].sorted, got[1].sorted);
  EXPECT_TRUE(collect_field_indexes(names, db, coll("other")).empty());
}

}  // namespace
}  // namespace qv::testing_exec
