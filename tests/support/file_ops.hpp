// A FileOps that hands every step to another one (the machine's by default), for tests that
// watch or fail a few steps and leave the rest alone: derive, override those, call the base.
#pragma once

#include "platform/files.hpp"

namespace vq::testkit {

class ForwardingFileOps : public platform::FileOps {
 public:
  explicit ForwardingFileOps(platform::FileOps& inner = platform::real_file_ops())
      : inner_(inner) {}

  using Path = std::filesystem::path;
  using File = platform::File;

  Result<void> create_directories(const Path& dir, unsigned mode) override {
    return inner_.create_directories(dir, mode);
  }
  Result<File> create(const Path& path, platform::CreateMode how, unsigned mode) override {
    return inner_.create(path, how, mode);
  }
  Result<File> open(const Path& path, platform::OpenMode how) override {
    return inner_.open(path, how);
  }
  Result<std::size_t> write(File& file, std::string_view bytes) override {
    return inner_.write(file, bytes);
  }
  Result<std::size_t> read(File& file, char* data, std::size_t size) override {
    return inner_.read(file, data, size);
  }
  Result<void> seek(File& file, std::uint64_t offset) override { return inner_.seek(file, offset); }
  Result<void> truncate(File& file, std::uint64_t size) override {
    return inner_.truncate(file, size);
  }
  Result<platform::FileStatus> status(File& file) override { return inner_.status(file); }
  Result<void> sync(File& file) override { return inner_.sync(file); }
  Result<void> close(File& file) override { return inner_.close(file); }
  Result<void> rename(const Path& from, const Path& to) override { return inner_.rename(from, to); }
  Result<void> link(const Path& from, const Path& to) override { return inner_.link(from, to); }
  Result<void> remove(const Path& path) override { return inner_.remove(path); }
  Result<void> remove_directory(const Path& dir) override { return inner_.remove_directory(dir); }
  Result<std::vector<platform::DirEntry>> list_directory(const Path& dir) override {
    return inner_.list_directory(dir);
  }
  Result<void> sync_directory(const Path& dir) override { return inner_.sync_directory(dir); }
  Result<std::uint64_t> file_size(const Path& path) override { return inner_.file_size(path); }
  Result<bool> exists(const Path& path) override { return inner_.exists(path); }
  Result<std::optional<platform::FileLock>> try_lock(const Path& path) override {
    return inner_.try_lock(path);
  }
  Result<platform::FileInfo> link_info(const Path& path) override { return inner_.link_info(path); }
  Result<std::optional<File>> open_regular(const Path& path) override {
    return inner_.open_regular(path);
  }
  Result<bool> try_lock_open(File& file) override { return inner_.try_lock_open(file); }

 protected:
  platform::FileOps& inner() { return inner_; }

 private:
  platform::FileOps& inner_;
};

}  // namespace vq::testkit
