// The git library as this component uses it: initialised once, handles owned by smart pointers,
// its errors turned into ours, and configuration held only in memory. Included by the sources of
// this component alone, so the library's headers stay out of everything else.
#pragma once

#include <git2.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vq::git {

// The library's last error as one plain error: its message, or a description of `code` when the
// library recorded none. (The library keeps no chain of causes; a message it composed from
// several parts already holds them on one line.)
Error error_chain_line(int code);

}  // namespace vq::git

namespace vq::git::lib {

// Initialises the library for the life of the process (idempotent, thread-safe).
void ensure_init();

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

using Repository = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using Config = std::unique_ptr<git_config, Deleter<git_config, git_config_free>>;
using Object = std::unique_ptr<git_object, Deleter<git_object, git_object_free>>;
using Commit = std::unique_ptr<git_commit, Deleter<git_commit, git_commit_free>>;
using Tree = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using Index = std::unique_ptr<git_index, Deleter<git_index, git_index_free>>;
using Odb = std::unique_ptr<git_odb, Deleter<git_odb, git_odb_free>>;
using OdbObject = std::unique_ptr<git_odb_object, Deleter<git_odb_object, git_odb_object_free>>;
using Reference = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using Signature = std::unique_ptr<git_signature, Deleter<git_signature, git_signature_free>>;
using Diff = std::unique_ptr<git_diff, Deleter<git_diff, git_diff_free>>;
using StatusList = std::unique_ptr<git_status_list, Deleter<git_status_list, git_status_list_free>>;
using FilterList = std::unique_ptr<git_filter_list, Deleter<git_filter_list, git_filter_list_free>>;
using Remote = std::unique_ptr<git_remote, Deleter<git_remote, git_remote_free>>;
using Tag = std::unique_ptr<git_tag, Deleter<git_tag, git_tag_free>>;

// A git_buf released when it goes.
struct Buf {
  git_buf buf = GIT_BUF_INIT;
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { git_buf_dispose(&buf); }
  std::string_view view() const { return std::string_view(buf.ptr, buf.size); }
};

// Checks a library return code: 0 or more is success, anything below is the last error.
Result<void> check(int code);

// Adds `entries` ("section.key", value) to `config` as a read-only layer above every file, held
// only in memory: nothing is written to any configuration file, and it ends with the handle.
Result<void> add_memory_layer(git_config* config,
                              const std::vector<std::pair<std::string, std::string>>& entries);

// Gives `repo` a configuration of the file `file` alone (made on the first write where it is
// missing) with `entries` as a memory layer above it, in place of the one the library builds
// from the repository, the user's and the system's files: what the repository's handle writes
// then goes to that file, never to another's, whatever became of the repository's folder.
Result<void> use_own_config(git_repository* repo, const std::string& file,
                            const std::vector<std::pair<std::string, std::string>>& entries);

// The object id as 40 lowercase hexadecimal digits.
std::string oid_hex(const git_oid& id);

// Reads a full 40-digit hexadecimal object id.
Result<git_oid> parse_oid(std::string_view hex);

}  // namespace vq::git::lib
