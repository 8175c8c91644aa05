// The extended-length form of Windows paths, checked on every system.
#include "platform/extended_path.hpp"

#include <gtest/gtest.h>

namespace vq::platform::extended_path_test {
namespace {

TEST(ExtendedLengthPath, ReadsThePathAsTheSystemWouldFirst) {
  struct Case {
    const wchar_t* path;
    const wchar_t* extended;
  };
  const Case cases[] = {
      {LR"(C:\Users\a\file.txt)", LR"(\\?\C:\Users\a\file.txt)"},
      {LR"(c:/Users/a/file.txt)", LR"(\\?\c:\Users\a\file.txt)"},
      {LR"(C:\)", LR"(\\?\C:\)"},
      {LR"(C:/)", LR"(\\?\C:\)"},
      {LR"(C:\a\\b//c\)", LR"(\\?\C:\a\b\c\)"},
      {LR"(C:\a\.\b\..\c)", LR"(\\?\C:\a\c)"},
      {LR"(C:\a\b\..)", LR"(\\?\C:\a)"},
      {LR"(C:\..\..\a)", LR"(\\?\C:\a)"},
      {LR"(C:\a\..)", LR"(\\?\C:\)"},
      // A name's single trailing dot is dropped, the last name's dots and blanks too.
      {LR"(C:\dir.\file)", LR"(\\?\C:\dir\file)"},
      {LR"(C:\dir\file. . )", LR"(\\?\C:\dir\file)"},
      {LR"(C:\dir\...\x)", LR"(\\?\C:\dir\...\x)"},
      {LR"(C:\a b\c d)", LR"(\\?\C:\a b\c d)"},
      {LR"(\\server\share\dir\f)", LR"(\\?\UNC\server\share\dir\f)"},
      {LR"(//server/share/dir/f)", LR"(\\?\UNC\server\share\dir\f)"},
      {LR"(\\server\share)", LR"(\\?\UNC\server\share)"},
      {LR"(\\server\share\..\..\f)", LR"(\\?\UNC\server\share\f)"},
      {LR"(\\server\share\né\ü)", LR"(\\?\UNC\server\share\né\ü)"},
      // Already extended, a device, or not absolute: as it is.
      {LR"(\\?\C:\a\..\b)", LR"(\\?\C:\a\..\b)"},
      {LR"(\\?\UNC\server\share\f)", LR"(\\?\UNC\server\share\f)"},
      {LR"(\\.\pipe\vantorque-x)", LR"(\\.\pipe\vantorque-x)"},
      {LR"(\??\C:\a)", LR"(\??\C:\a)"},
      {LR"(relative\a\..\b)", LR"(relative\a\..\b)"},
      {LR"(C:relative)", LR"(C:relative)"},
      {LR"(\rooted\on\this\drive)", LR"(\rooted\on\this\drive)"},
      {LR"(NUL)", LR"(NUL)"},
      {LR"(\\server)", LR"(\\server)"},
      {LR"(\\server\)", LR"(\\server\)"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extended_length_path(c.path), c.extended) << testing::PrintToString(c.path);
  }
}

TEST(ExtendedLengthPath, TakesPathsFarPastTheOldLimit) {
  std::wstring path = LR"(C:\)";
  for (int i = 0; i < 40; ++i) path += L"folder" + std::to_wstring(i) + L"/";
  path += L"file.txt";
  const std::wstring extended = extended_length_path(path);
  ASSERT_GT(extended.size(), 300u);
  EXPECT_EQ(extended.rfind(LR"(\\?\C:\folder0\folder1\)", 0), 0u);
  EXPECT_EQ(extended.find(L'/'), std::wstring::npos);
  EXPECT_TRUE(extended.ends_with(LR"(\folder39\file.txt)"));
}

// The ordinary path an extended-length one names, for a folder a user gives in that form; the
// round trip through the extended form gives back the ordinary path the system reads.
TEST(OrdinaryLengthPath, NamesTheFolderOfADriveOrShareAndLeavesTheRestAlone) {
  struct Case {
    const wchar_t* path;
    const wchar_t* ordinary;
  };
  const Case cases[] = {
      {LR"(\\?\Z:\tmp\work)", LR"(Z:\tmp\work)"},
      {LR"(\\?\c:\)", LR"(c:\)"},
      {LR"(\\?\UNC\server\share\dir)", LR"(\\server\share\dir)"},
      {LR"(\\?\unc\server\share)", LR"(\\server\share)"},
      // Every form Windows takes for a local path, with either separator.
      {LR"(//?/Z:/tmp/work)", LR"(Z:\tmp\work)"},
      {LR"(\\.\Z:\tmp\work)", LR"(Z:\tmp\work)"},
      {LR"(//./z:/tmp/work/)", LR"(z:\tmp\work\)"},
      {LR"(\??\Z:\tmp\work)", LR"(Z:\tmp\work)"},
      {LR"(/??/Z:/tmp)", LR"(Z:\tmp)"},
      {LR"(\\?\Z:/tmp/work)", LR"(Z:\tmp\work)"},
      {LR"(//?/UNC/server/share/dir)", LR"(\\server\share\dir)"},
      {LR"(\??\UNC\server\share)", LR"(\\server\share)"},
      // No ordinary form: the volume itself, a volume by its name, a device.
      {LR"(\\?\C:)", LR"(\\?\C:)"},
      {LR"(\\?\Volume{0b1c}\dir)", LR"(\\?\Volume{0b1c}\dir)"},
      {LR"(\\?\UNC\)", LR"(\\?\UNC\)"},
      {LR"(\\.\pipe\vantorque-x)", LR"(\\.\pipe\vantorque-x)"},
      // Already ordinary.
      {LR"(C:\tmp\work)", LR"(C:\tmp\work)"},
      {LR"(\\server\share)", LR"(\\server\share)"},
      {LR"(relative\dir)", LR"(relative\dir)"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ordinary_length_path(c.path), c.ordinary) << testing::PrintToString(c.path);
  }
  for (const wchar_t* path : {LR"(C:\a\.\b\..\c.)", LR"(//server/share/d/)"}) {
    const std::wstring extended = extended_length_path(path);
    EXPECT_EQ(extended_length_path(ordinary_length_path(extended)), extended)
        << testing::PrintToString(path);
  }
}

// A path in one of those forms that names no folder of a drive or share is refused by its form;
// one that does, and a path in no such form, is not.
TEST(DeviceFormProblem, NamesTheFormOfAPathThatNamesNoFolder) {
  const std::pair<const wchar_t*, const wchar_t*> refused[] = {
      {LR"(\\.\pipe\vantorque-x)", LR"(\\.\)"},
      {LR"(//./PhysicalDrive0)", LR"(//./)"},
      {LR"(\\?\Volume{0b1c}\dir)", LR"(\\?\)"},
      {LR"(\??\C:)", LR"(\??\)"},
  };
  for (const auto& [path, form] : refused) {
    const std::optional<std::wstring> problem = device_form_problem(path);
    ASSERT_TRUE(problem) << testing::PrintToString(path);
    EXPECT_TRUE(problem->starts_with(std::wstring(L"is in the ") + form + L" form"))
        << testing::PrintToString(*problem);
  }
  for (const wchar_t* path : {LR"(//?/Z:/tmp)", LR"(\\.\Z:\tmp)", LR"(\??\Z:\tmp)", LR"(Z:\tmp)",
                              LR"(\\server\share)", L"rel"}) {
    EXPECT_FALSE(device_form_problem(path)) << testing::PrintToString(path);
  }
}

}  // namespace
}  // namespace vq::platform::extended_path_test
