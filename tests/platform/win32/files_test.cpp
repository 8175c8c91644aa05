// Durable files on Windows: replacement by rename, flushing, owner-only rights, locks.
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include "platform/win32/win.hpp"

// After <windows.h>, which it needs.
#include <aclapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock_checks.hpp"
#include "support/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The allowing entries of an access list and whether it takes nothing from its folder.
struct Rights {
  bool protected_list = false;
  std::vector<std::string> grantees;   // the SIDs with an allowing entry
  unsigned inherited_by_children = 0;  // allowing entries that files and folders below inherit
};

std::string sid_text(PSID sid) {
  typedef BOOL(WINAPI * ToString)(PSID, LPSTR*);
  static const auto to_string = reinterpret_cast<ToString>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"advapi32.dll"), "ConvertSidToStringSidA")));
  char* text = nullptr;
  std::string out;
  if (to_string != nullptr && to_string(sid, &text)) {
    out = text;
    ::LocalFree(text);
  }
  return out;
}

Rights rights_in(PSECURITY_DESCRIPTOR descriptor) {
  Rights out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.protected_list = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const BYTE both = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    if ((header->AceFlags & both) == both) ++out.inherited_by_children;
    out.grantees.push_back(sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  return out;
}

Rights rights_of(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no rights read for " << path.string();
    return {};
  }
  Rights out = rights_in(descriptor);
  ::LocalFree(descriptor);
  return out;
}

std::string current_user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  ::GetTokenInformation(token, TokenUser, info.data(), size, &size);
  ::CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid);
}

// Counts the steps write_atomic takes, passing each to the system.
class CountingOps : public testkit::ForwardingFileOps {
 public:
  int syncs = 0, renames = 0;
  bool fail_rename = false;
  Result<void> sync(File& f) override {
    ++syncs;
    return ForwardingFileOps::sync(f);
  }
  Result<void> rename(const fs::path& a, const fs::path& b) override {
    ++renames;
    if (fail_rename) return io_error(EIO);
    return ForwardingFileOps::rename(a, b);
  }
};

TEST(WinFiles, AtomicWriteFlushesAndRenamesOverTheOldFile) {
  testkit::TempDir tmp("vq-files");
  const fs::path target = tmp.path() / "home" / "sessions" / "state.json";
  CountingOps ops;
  ASSERT_TRUE(write_atomic(target, "first", kPrivateFileMode, ops).ok());
  ASSERT_TRUE(write_atomic(target, "second", kPrivateFileMode, ops).ok());
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(ops.syncs, 2);
  EXPECT_EQ(ops.renames, 2);

  // A reader holding the old file open delays the replacement until it lets go.
  auto reader = real_file_ops().open(target, OpenMode::kRead);
  ASSERT_TRUE(reader.ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    *reader = File();
  });
  auto third = write_atomic(target, "third");
  closer.join();
  ASSERT_TRUE(third.ok()) << third.error().to_string();
  EXPECT_EQ(slurp(target), "third");

  ops.fail_rename = true;
  auto failed = write_atomic(target, "lost", kPrivateFileMode, ops);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "rename to " + target.string());
  EXPECT_EQ(slurp(target), "third");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

TEST(WinFiles, PrivateModesGetADescriptorForTheUserAlone) {
  const std::string me = current_user_sid();
  ASSERT_FALSE(me.empty());
  for (unsigned mode : {kPrivateFileMode, kPrivateDirMode}) {
    SECURITY_ATTRIBUTES* sa = win32::attributes_for_mode(mode);
    ASSERT_NE(sa, nullptr);
    EXPECT_FALSE(sa->bInheritHandle);
    const Rights r = rights_in(sa->lpSecurityDescriptor);
    EXPECT_TRUE(r.protected_list);
    EXPECT_EQ(r.grantees, std::vector<std::string>{me});
    // What is made in a private folder is private too.
    EXPECT_EQ(r.inherited_by_children, 1u);
  }
  // Modes that let others read keep the rights the folder hands down.
  EXPECT_EQ(win32::attributes_for_mode(0644), nullptr);
  EXPECT_EQ(win32::attributes_for_mode(0666), nullptr);
}

TEST(WinFiles, PrivateFilesAndFoldersGiveTheUserAloneAccess) {
  testkit::TempDir tmp("vq-files");
  const std::string me = current_user_sid();
  ASSERT_TRUE(create_private_dirs(tmp.path() / "data" / "sessions").ok());
  auto key = create_owner_only(tmp.path() / "data" / "key");
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  ASSERT_TRUE(write_atomic(tmp.path() / "data" / "config.toml", "x").ok());
  if (!rights_of(tmp.path() / "data" / "key").protected_list) {
    GTEST_SKIP() << "this system keeps no security descriptors on files (Wine): the descriptor "
                    "handed to it is checked by PrivateModesGetADescriptorForTheUserAlone";
  }
  for (const fs::path& p : {tmp.path() / "data", tmp.path() / "data" / "sessions",
                            tmp.path() / "data" / "key", tmp.path() / "data" / "config.toml"}) {
    SCOPED_TRACE(p.string());
    const Rights r = rights_of(p);
    EXPECT_TRUE(r.protected_list);
    EXPECT_EQ(r.grantees, std::vector<std::string>{me});
  }
}

TEST(WinFiles, CreateOnceIsExclusiveAndErrorsCarryTheirCauses) {
  testkit::TempDir tmp("vq-files");
  const fs::path key = tmp.path() / "key";
  auto first = create_owner_only(key);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(write_all(real_file_ops(), *first, "secret").ok());
  ASSERT_TRUE(real_file_ops().sync(*first).ok());
  auto again = create_owner_only(key);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(io_error_code(again.error()), EEXIST);
  EXPECT_EQ(again.error().message(), "create " + key.string());
  *first = File();
  EXPECT_EQ(slurp(key), "secret");

  // A second name that exists already is refused, never replaced.
  std::ofstream(tmp.path() / "other") << "x";
  auto linked = real_file_ops().link(key, tmp.path() / "other");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(io_error_code(linked.error()), EEXIST);

  auto missing = read_file(tmp.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);
  auto blocked = write_atomic(tmp.path() / "other" / "state.json", "{}");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(io_error_code(blocked.error()), ENOTDIR);
}

TEST(WinFiles, AppendTruncateAndStatus) {
  testkit::TempDir tmp("vq-files");
  const fs::path journal = tmp.path() / "journal.ndjson";
  FileOps& ops = real_file_ops();
  {
    auto f = ops.open(journal, OpenMode::kAppendCreate);
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    ASSERT_TRUE(write_all(ops, *f, "one\n").ok());
    ASSERT_TRUE(ops.seek(*f, 0).ok());
    // Appending ignores where the file was read or sought.
    ASSERT_TRUE(write_all(ops, *f, "two\n").ok());
    auto st = ops.status(*f);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->regular);
    EXPECT_EQ(st->size, 8u);
    EXPECT_GT(st->mtime, 1600000000);
    ASSERT_TRUE(ops.truncate(*f, 4).ok());
    ASSERT_TRUE(ops.sync(*f).ok());
    ASSERT_TRUE(ops.close(*f).ok());
  }
  EXPECT_EQ(slurp(journal), "one\n");
  EXPECT_EQ(*ops.file_size(journal), 4u);
  EXPECT_TRUE(*ops.exists(journal));
  EXPECT_FALSE(*ops.exists(tmp.path() / "nope"));
  auto folder = read_file(tmp.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(io_error_code(folder.error()), EISDIR);
  auto dir = open_regular(tmp.path());
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  EXPECT_FALSE(dir->has_value());
  auto regular = open_regular(journal);
  ASSERT_TRUE(regular.ok());
  ASSERT_TRUE(regular->has_value());
  EXPECT_EQ(*read_rest(ops, **regular), "one\n");
}

TEST(WinFiles, AReaderAtTheEndSeesWhatAWriterAppendsLater) {
  testkit::TempDir tmp("vq-files");
  const fs::path journal = tmp.path() / "journal.ndjson";
  FileOps& ops = real_file_ops();
  auto writer = ops.open(journal, OpenMode::kAppendCreate);
  ASSERT_TRUE(writer.ok()) << writer.error().to_string();
  ASSERT_TRUE(write_all(ops, *writer, "one\n").ok());
  auto reader = ops.open(journal, OpenMode::kRead);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  char buf[16];
  EXPECT_EQ(*ops.read(*reader, buf, sizeof buf), 4u);
  EXPECT_EQ(*ops.read(*reader, buf, sizeof buf), 0u);  // the end, for now
  ASSERT_TRUE(write_all(ops, *writer, "two\n").ok());
  auto n = ops.read(*reader, buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(std::string(buf, *n), "two\n");
}

// A device or a pipe where the program reads its own file is refused before anything waits
// on it.
TEST(WinFiles, ReadFileRefusesDevicesAndPipes) {
  auto device = read_file("NUL");
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().message(), "a device, not a regular file");
  EXPECT_EQ(io_error_code(device.error()), EINVAL);

  const std::wstring name =
      L"\\\\.\\pipe\\vq-files-test-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE server =
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto pipe = read_file(fs::path(name));
  ::CloseHandle(server);
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().message(), "a pipe, not a regular file");
}

TEST(WinFiles, LockIsExclusiveUntilReleased) {
  testkit::TempDir tmp("vq-files");
  const fs::path lock_path = tmp.path() / "ses_a.lock";
  auto first = FileLock::try_acquire(lock_path);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  auto second = FileLock::try_acquire(lock_path);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());

  check_lock_waits_for_its_holder(lock_path, **first);
  EXPECT_TRUE(fs::exists(lock_path));

  auto missing = FileLock::try_acquire(tmp.path() / "missing" / "x.lock");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "create " + (tmp.path() / "missing" / "x.lock").string());
  EXPECT_TRUE(is_not_found(missing.error()));
}

}  // namespace
}  // namespace vq::platform
