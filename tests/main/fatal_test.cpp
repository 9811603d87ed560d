#include "main/fatal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/string_sink.h"

namespace ts {
namespace {

TEST(SourceTreePath, StartsAtTheTreesSrcFolder) {
  struct Row {
    const char* compiled;
    const char* shown;
  };
  const Row rows[] = {
      {"/home/dev/targetsweep/src/main/entry.cpp", "src/main/entry.cpp"},
      {"/srv/src/checkout/src/main/entry.cpp", "src/main/entry.cpp"},
      {"/home/dev/mysrc/main/entry.cpp", "/home/dev/mysrc/main/entry.cpp"},
      {"src/main/entry.cpp", "src/main/entry.cpp"},
      {"C:\\b\\ts\\src\\main\\entry.cpp", "src\\main\\entry.cpp"},
      {"entry.cpp", "entry.cpp"},
  };
  for (const Row& row : rows) EXPECT_EQ(source_tree_path(row.compiled), row.shown);
}

TEST(ReadErrorText, KindMessageAndCode) {
  test::StringSink fixed;
  EXPECT_TRUE(write_read_error(
      SysError::fixed(ErrorKind::invalid_data, "stream did not contain valid UTF-8"), fixed));
  EXPECT_EQ(fixed.text, "error of kind invalid data: stream did not contain valid UTF-8");

  test::StringSink os;
  EXPECT_TRUE(write_read_error(SysError::os(EISDIR), os));
  EXPECT_EQ(os.text, "error of kind os, code 21: Is a directory");
}

}  // namespace
}  // namespace ts
