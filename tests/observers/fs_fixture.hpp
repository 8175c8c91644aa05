// Helpers for tests that change and restore a small file tree: a whole-tree snapshot to compare
// byte for byte, and file operations that fail the Nth write or rename.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "observers/install/hooks_file.hpp"
#include "observers/observer.hpp"
#include "platform/files.hpp"
#include "support/file_ops.hpp"

namespace vq::observers::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every entry under `root` by relative path: "dir", "link -> target" or "file: content", with
// the permission bits.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    const auto st = it->symlink_status();
    std::string what = std::to_string(static_cast<unsigned>(st.permissions())) + " ";
    if (fs::is_symlink(st)) {
      what += "link -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      what += "dir";
    } else {
      what += "file: " + slurp(it->path());
    }
    out[rel.string()] = what;
  }
  return out;
}

// The real operations, except that the `fail_at`th write (or rename) fails with EIO; 0 fails
// nothing. Counts every write and rename either way.
class FailNthOps : public testkit::ForwardingFileOps {
 public:
  enum class Kind { Write, Rename };
  Kind kind = Kind::Write;
  int fail_at = 0;
  int writes = 0;
  int renames = 0;

  Result<std::size_t> write(platform::File& f, std::string_view b) override {
    if (++writes == fail_at && kind == Kind::Write) return platform::io_error(EIO);
    return ForwardingFileOps::write(f, b);
  }
  Result<void> rename(const fs::path& a, const fs::path& b) override {
    if (++renames == fail_at && kind == Kind::Rename) return platform::io_error(EIO);
    return ForwardingFileOps::rename(a, b);
  }
};

// An observer whose uninstall is the hook observers' unhook.
class UnhookObserver : public Observer {
 public:
  explicit UnhookObserver(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  Detection detect(const ObserverContext&) const override { return {}; }
  Result<void> uninstall(const json::Value& data) const override {
    return util::undo_hook_install(data);
  }
  ObserverRun start(std::shared_ptr<const Observer>, ObserverContext,
                    EnvelopeSender) const override {
    return finished_run();
  }

 private:
  std::string id_;
};

}  // namespace vq::observers::testing
