#include "main/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ts {
namespace {

class ArgList : public testing::Test {
 protected:
  void TearDown() override { keep_process_args(0, nullptr); }

  void keep(std::vector<std::string>& storage) {
    pointers.clear();
    for (std::string& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    keep_process_args(static_cast<int>(storage.size()), pointers.data());
  }

  std::vector<char*> pointers;
};

TEST_F(ArgList, ElementsAsGiven) {
  std::vector<std::string> argv = {"prog", "", " /a b ", "x\xFFy"};
  keep(argv);
  const std::vector<Path> list = arg_list();
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 0; i < argv.size(); ++i) EXPECT_EQ(list[i].bytes(), argv[i]);
}

TEST_F(ArgList, NeverEmpty) {
  std::vector<std::string> none;
  keep(none);
  const std::vector<Path> list = arg_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].empty());
}

TEST(ArgText, ValidUtf8OnlyComesBackAsText) {
  EXPECT_EQ(arg_text(Path(std::string_view("/d\xC3\xA9j\xC3\xA0"))), "/d\xC3\xA9j\xC3\xA0");
  EXPECT_EQ(arg_text(Path()), "");
  EXPECT_EQ(arg_text(Path(std::string_view("/a\xFF"))), std::nullopt);
  EXPECT_EQ(arg_text(Path(std::string_view("/\xC0\xAF"))), std::nullopt);
  EXPECT_EQ(arg_text(Path(std::string_view("/\xED\xA0\x80"))), std::nullopt);
}

}  // namespace
}  // namespace ts
