// The built program's version resource and application manifest, read back out of the
// file through the calls Windows itself offers for them: the version API, and the
// resource API on the file loaded as data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/program_windows.h"
#include "sweep/windows/win32.h"

namespace ts::test {
namespace {

// The version resource, whole; empty when the file has none.
std::vector<unsigned char> version_block(const std::u16string& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(win32_units(file), &ignored);
  if (size == 0) return {};
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(win32_units(file), 0, size, block.data())) return {};
  return block;
}

// A value of the block as VerQueryValueW finds it under path; null when absent.
const void* query(std::vector<unsigned char>& block, const std::u16string& path,
                  UINT& length) {
  void* value = nullptr;
  length = 0;
  if (!VerQueryValueW(block.data(), win32_units(path), &value, &length)) return nullptr;
  return value;
}

// A string of the U.S. English table in UTF-16, as ASCII; nothing when absent.
std::optional<std::string> string_value(std::vector<unsigned char>& block,
                                        std::string_view name) {
  UINT length = 0;
  const void* value = query(block, u"\\StringFileInfo\\040904B0\\" + units_of(name), length);
  if (value == nullptr) return std::nullopt;
  std::string text;
  for (const char16_t* c = program_units(static_cast<const WCHAR*>(value)); *c != 0; ++c) {
    text.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
  }
  return text;
}

TEST(ExeResources, VersionResourceNamesTheProductAndItsVersion) {
  std::vector<unsigned char> block = version_block(windows_path(TARGETSWEEP_EXE));
  ASSERT_FALSE(block.empty()) << "the program has no version resource";

  UINT length = 0;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(query(block, u"\\", length));
  ASSERT_NE(fixed, nullptr);
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD high = (DWORD{TARGETSWEEP_VERSION_MAJOR} << 16) | TARGETSWEEP_VERSION_MINOR;
  const DWORD low = DWORD{TARGETSWEEP_VERSION_PATCH} << 16;
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileType, DWORD{VFT_APP});
  EXPECT_EQ(fixed->dwFileOS, DWORD{VOS_NT_WINDOWS32});

  // The one translation declared is the table the strings are in.
  const auto* translation =
      static_cast<const WORD*>(query(block, u"\\VarFileInfo\\Translation", length));
  ASSERT_NE(translation, nullptr);
  ASSERT_EQ(length, 2 * sizeof(WORD));
  EXPECT_EQ(translation[0], 0x0409);  // U.S. English
  EXPECT_EQ(translation[1], 1200);    // UTF-16

  struct Expected {
    std::string_view name;
    std::string_view value;
  };
  const Expected strings[] = {
      {"ProductName", "targetsweep"},
      {"ProductVersion", TARGETSWEEP_VERSION},
      {"FileVersion", TARGETSWEEP_VERSION},
      {"FileDescription", TARGETSWEEP_DESCRIPTION},
      {"OriginalFilename", "targetsweep.exe"},
  };
  for (const Expected& expected : strings) {
    EXPECT_EQ(string_value(block, expected.name), std::optional<std::string>(expected.value))
        << expected.name;
  }
}

// One manifest resource: its name and its text.
struct ManifestResource {
  bool named_by_id = false;
  WORD id = 0;
  std::string text;
};

BOOL CALLBACK add_manifest(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR found) {
  auto& list = *reinterpret_cast<std::vector<ManifestResource>*>(found);
  ManifestResource manifest;
  manifest.named_by_id = IS_INTRESOURCE(name);
  if (manifest.named_by_id) manifest.id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
  HRSRC resource = FindResourceW(module, name, type);
  HGLOBAL loaded = resource == nullptr ? nullptr : LoadResource(module, resource);
  const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
  if (data != nullptr) {
    manifest.text.assign(static_cast<const char*>(data), SizeofResource(module, resource));
  }
  list.push_back(std::move(manifest));
  return TRUE;
}

// Every manifest resource of the file, loaded as data without running anything of it.
std::vector<ManifestResource> manifests_of(const std::u16string& file) {
  std::vector<ManifestResource> found;
  HMODULE module = LoadLibraryExW(win32_units(file), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    ADD_FAILURE() << "cannot load the program as data, error " << GetLastError();
    return found;
  }
  // 24 is RT_MANIFEST, whose macro takes the ANSI or the wide form after UNICODE.
  EnumResourceNamesW(module, MAKEINTRESOURCEW(24), add_manifest,
                     reinterpret_cast<LONG_PTR>(&found));
  FreeLibrary(module);
  return found;
}

// An element of the manifest: its opening tag and the text right after it.
struct Element {
  std::string tag;
  std::string text;
};

// Every element whose local name is name, with or without a namespace prefix, as a
// linker that merges manifests may write them.
std::vector<Element> elements(const std::string& xml, std::string_view name) {
  std::vector<Element> found;
  for (std::size_t open = xml.find('<'); open != std::string::npos;
       open = xml.find('<', open + 1)) {
    const std::size_t name_end = xml.find_first_of(" \t\r\n/>", open + 1);
    const std::size_t close = xml.find('>', open);
    if (name_end == std::string::npos || close == std::string::npos) break;
    std::string_view qualified(xml.data() + open + 1, name_end - open - 1);
    if (const std::size_t colon = qualified.find(':'); colon != std::string_view::npos) {
      qualified.remove_prefix(colon + 1);
    }
    if (qualified != name) continue;
    Element element;
    element.tag = xml.substr(open, close - open + 1);
    if (!element.tag.ends_with("/>")) {
      element.text = xml.substr(close + 1, xml.find('<', close) - close - 1);
    }
    found.push_back(std::move(element));
  }
  return found;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(ExeResources, ManifestDeclaresWindows10AndLongPaths) {
  const std::vector<ManifestResource> manifests = manifests_of(windows_path(TARGETSWEEP_EXE));
  // A second one (a toolchain's default, say) would be a conflict the loader decides.
  ASSERT_EQ(manifests.size(), 1u) << "the program should carry exactly one manifest";
  const ManifestResource& manifest = manifests[0];
  // The one a process is started with: CREATEPROCESS_MANIFEST_RESOURCE_ID.
  EXPECT_TRUE(manifest.named_by_id);
  EXPECT_EQ(manifest.id, 1);
  const std::string& xml = manifest.text;
  ASSERT_NE(xml.find("urn:schemas-microsoft-com:asm.v1"), std::string::npos) << xml;

  // Windows 10 and 11 share one identifier.
  const std::vector<Element> systems = elements(xml, "supportedOS");
  EXPECT_TRUE(std::any_of(systems.begin(), systems.end(), [](const Element& e) {
    return lower(e.tag).find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}") != std::string::npos;
  })) << xml;

  const std::vector<Element> long_paths = elements(xml, "longPathAware");
  ASSERT_EQ(long_paths.size(), 1u) << xml;
  EXPECT_EQ(long_paths[0].text, "true");

  const std::vector<Element> level = elements(xml, "requestedExecutionLevel");
  ASSERT_EQ(level.size(), 1u) << xml;
  EXPECT_NE(level[0].tag.find("level=\"asInvoker\""), std::string::npos) << level[0].tag;

  const std::vector<Element> identity = elements(xml, "assemblyIdentity");
  ASSERT_FALSE(identity.empty()) << xml;
  EXPECT_NE(identity[0].tag.find("version=\"" TARGETSWEEP_VERSION ".0\""), std::string::npos)
      << identity[0].tag;
}

}  // namespace
}  // namespace ts::test
