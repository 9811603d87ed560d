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

  // The system's own text for the code, whatever the platform words it as.
  test::StringSink message;
  ASSERT_TRUE(put_os_message(5, message));
  ASSERT_FALSE(message.text.empty());
  test::StringSink os;
  EXPECT_TRUE(write_read_error(SysError::os(5), os));
  EXPECT_EQ(os.text, "error of kind os, code 5: " + message.text);
}

}  // namespace
}  // namespace ts
