#include "sweep/windows/windows_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sweep/wtf8.h"

namespace ts {
namespace {

TEST(WindowsChildPath, JoinsByTheParentsForm) {
  struct Row {
    std::string parent, name, child;
  };
  const Row rows[] = {
      {"C:\\work", "app", "C:\\work\\app"},
      {"C:\\work\\", "app", "C:\\work\\app"},
      {"C:/work", "app", "C:/work\\app"},
      {"C:/proj/", "app", "C:/proj/app"},
      {"C:", "app", "C:app"},
      {"c:", "app", "c:app"},
      {"1:", "app", "1:\\app"},
      {"C:\\", "app", "C:\\app"},
      {".", "app", ".\\app"},
      {"", "app", "app"},
      {"\\\\server\\share", "app", "\\\\server\\share\\app"},
      {"\\\\?\\C:\\work", "app", "\\\\?\\C:\\work\\app"},
      {"\\\\?\\C:\\work\\\\x\\", "app", "\\\\?\\C:\\work\\x\\app"},
      {"\\\\?\\C:/x", "app", "\\\\?\\C:\\x\\app"},
      {"\\\\?\\C:", "app", "\\\\?\\C:\\app"},
      {"\\\\?\\UNC\\server\\share", "app", "\\\\?\\UNC\\server\\share\\app"},
      {"C:\\work", "*", "C:\\work\\*"},
      {"C:", "*", "C:*"},
      // Beyond the plain cases: the extended-length rewrite in more detail.
      {"\\\\?\\C:\\", "app", "\\\\?\\C:\\app"},
      {"\\\\?\\C:\\a/b\\.\\..\\", "app", "\\\\?\\C:\\a/b\\.\\..\\app"},
      {"\\\\?\\UNC\\server\\share\\\\sub", "app", "\\\\?\\UNC\\server\\share\\sub\\app"},
      {"\\\\?\\Volume{1234}\\x\\\\", "app", "\\\\?\\Volume{1234}\\x\\app"},
      {"\\\\?\\C:\\work\\\\sub", "*", "\\\\?\\C:\\work\\sub\\*"},
      // Only the exact extended-length prefix is rewritten.
      {"\\??\\C:\\\\x", "app", "\\??\\C:\\\\x\\app"},
      {"//?/C:\\\\x", "app", "//?/C:\\\\x\\app"},
      // Names are joined intact, a lone surrogate included.
      {"C:\\w", "\xED\xA0\x80", "C:\\w\\\xED\xA0\x80"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(windows_child_path(Path(row.parent), row.name).bytes(), row.child)
        << "parent " << row.parent << ", name " << row.name;
  }
}

// The directory a child's path lies in, and the name it ends with, are those the child
// was made from.
TEST(WindowsChildPath, ParentAndNameComeBackFromTheChild) {
  struct Row {
    std::string parent, dir;
  };
  const Row rows[] = {
      {"C:\\work", "C:\\work\\"},
      {"C:/proj/", "C:/proj/"},
      {"C:", "C:"},
      {"", ""},
      {"..", "..\\"},
      {"1:", "1:\\"},
      {"\\\\.\\Z:", "\\\\.\\Z:\\"},
      {"\\??\\Z:", "\\??\\Z:\\"},
      {"\\\\server\\share", "\\\\server\\share\\"},
      {"\\\\?\\C:\\work\\\\x\\", "\\\\?\\C:\\work\\x\\"},
      {"\\\\?\\C:/x", "\\\\?\\C:\\x\\"},
      {"\\\\?\\C:", "\\\\?\\C:\\"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share\\"},
      {"\\\\?\\Volume{1234}\\\\x", "\\\\?\\Volume{1234}\\x\\"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(windows_dir_path(Path(row.parent)).bytes(), row.dir) << row.parent;
    // Names as listings deliver them: trailing dots and spaces, dots alone, a surrogate.
    for (const std::string name : {"app", "proj.", "two. .", "...", "x ", "\xED\xA0\x80"}) {
      const Path child = windows_child_path(Path(row.parent), name);
      EXPECT_EQ(windows_last_name(child), name) << child.bytes();
      const std::string_view prefix = child.bytes().substr(0, child.bytes().size() - name.size());
      EXPECT_EQ(prefix, row.dir) << child.bytes();
    }
  }
}

// Resolves against the current directory C:\cwd (and against C:\ a path rooted without a
// drive) and records what it was asked.
struct FakeFullPath {
  std::vector<std::u16string> asked;

  Result<std::u16string> operator()(const char16_t* units) {
    std::u16string text(units);
    asked.push_back(text);
    if (text.starts_with(u"\\\\")) return text;
    if (text.size() >= 3 && text[1] == u':' && text[2] == u'\\') return text;
    if (text.starts_with(u"\\")) return u"C:" + text;
    if (text.size() >= 2 && text[1] == u':') return u"C:\\cwd\\" + text.substr(2);
    if (text.starts_with(u".\\")) text.erase(0, 2);
    return u"C:\\cwd\\" + text;
  }
};

std::u16string terminated(std::u16string units) {
  units.push_back(u'\0');
  return units;
}

TEST(WindowsPlatformForm, ShortAbsolutePathsPassUnchanged) {
  const char* unchanged[] = {"C:\\work\\*", "C:", "C:/x", "\\\\server\\share\\*", "//server/x",
                             "\\/x", "\\\\?\\C:\\x", "\\??\\C:\\x", "\\\\.\\pipe\\x"};
  for (const char* path : unchanged) {
    FakeFullPath resolver;
    const Result<std::u16string> form = windows_platform_form(Path(std::string(path)), resolver);
    ASSERT_TRUE(form.ok()) << path;
    EXPECT_EQ(form.value(), terminated(units_from_wtf8(path))) << path;
    EXPECT_TRUE(resolver.asked.empty()) << path;
  }
}

TEST(WindowsPlatformForm, OtherPathsAreResolvedAndPrefixed) {
  struct Row {
    std::string path;
    std::u16string form;
  };
  const Row rows[] = {
      {"work\\*", u"\\\\?\\C:\\cwd\\work\\*"},
      {".\\*", u"\\\\?\\C:\\cwd\\*"},
      {"\\work\\*", u"\\\\?\\C:\\work\\*"},
      {"C:*", u"\\\\?\\C:\\cwd\\*"},
      {"a\xED\xA0\x80", u"\\\\?\\C:\\cwd\\a\xD800"},
  };
  for (const Row& row : rows) {
    FakeFullPath resolver;
    const Result<std::u16string> form = windows_platform_form(Path(row.path), resolver);
    ASSERT_TRUE(form.ok()) << row.path;
    EXPECT_EQ(form.value(), terminated(row.form)) << row.path;
    ASSERT_EQ(resolver.asked.size(), 1u) << row.path;
    EXPECT_EQ(resolver.asked[0], units_from_wtf8(row.path)) << row.path;
  }
}

TEST(WindowsPlatformForm, LongPathsAreResolvedAndPrefixed) {
  // 247 units and the terminator make 248: the first length that is no longer short.
  const std::string long_tail(247 - 3, 'x');
  const std::string drive_path = "C:\\" + long_tail;
  const std::string short_drive_path = drive_path.substr(0, drive_path.size() - 1);
  const std::string server_path = "\\\\server\\share\\" + std::string(247 - 15, 'y');
  const std::string device_path = "\\\\.\\C:\\" + std::string(247 - 7, 'z');
  const std::string drive_300 = "C:\\" + std::string(297, 'w');
  ASSERT_EQ(drive_300.size(), 300u);

  struct Row {
    std::string path;
    std::u16string form;  // without the terminator
    bool resolved;
  };
  const Row rows[] = {
      {short_drive_path, units_from_wtf8(short_drive_path), false},
      {drive_path, u"\\\\?\\" + units_from_wtf8(drive_path), true},
      {drive_300, u"\\\\?\\" + units_from_wtf8(drive_300), true},
      {server_path, u"\\\\?\\UNC\\" + units_from_wtf8(server_path.substr(2)), true},
      {device_path, u"\\\\?\\" + units_from_wtf8(device_path.substr(4)), true},
      // The extended-length forms are never resolved, whatever their length.
      {"\\\\?\\C:\\" + long_tail, units_from_wtf8("\\\\?\\C:\\" + long_tail), false},
      {"\\??\\C:\\" + long_tail, units_from_wtf8("\\??\\C:\\" + long_tail), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.size());
    FakeFullPath resolver;
    const Result<std::u16string> form = windows_platform_form(Path(row.path), resolver);
    ASSERT_TRUE(form.ok());
    EXPECT_EQ(form.value(), terminated(row.form));
    EXPECT_EQ(resolver.asked.size(), row.resolved ? 1u : 0u);
  }
}

TEST(WindowsPlatformForm, PrefixDependsOnTheAbsoluteForm) {
  struct Row {
    std::u16string absolute, form;
  };
  const Row rows[] = {
      {u"C:\\cwd\\x", u"\\\\?\\C:\\cwd\\x"},
      {u"\\\\.\\pipe\\x", u"\\\\?\\pipe\\x"},
      {u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
      {u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x"},
      {u"C:/x", u"C:/x"},
      {u"\\x", u"\\x"},
  };
  for (const Row& row : rows) {
    const auto resolver = [&](const char16_t*) -> Result<std::u16string> { return row.absolute; };
    const Result<std::u16string> form = windows_platform_form(Path(std::string("x")), resolver);
    ASSERT_TRUE(form.ok());
    EXPECT_EQ(form.value(), terminated(row.form));
  }
}

Result<std::u16string> failing_resolver(const char16_t*) { return SysError::os(123); }

TEST(WindowsPlatformForm, Failures) {
  FakeFullPath resolver;
  const Result<std::u16string> with_nul =
      windows_platform_form(Path(std::string("C:\\a\0b", 6)), resolver);
  ASSERT_FALSE(with_nul.ok());
  EXPECT_EQ(with_nul.error().kind(), ErrorKind::invalid_input);
  EXPECT_TRUE(resolver.asked.empty());

  const Result<std::u16string> failed = windows_platform_form(Path(std::string("rel")), failing_resolver);
  ASSERT_FALSE(failed.ok());
  ASSERT_TRUE(failed.error().is_os());
  EXPECT_EQ(failed.error().code(), 123);
}

}  // namespace
}  // namespace ts
