#include "git/pack.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "base/contexts.hpp"
#include "base/crypto.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "git/libgit.hpp"

namespace vq::git {
namespace {

namespace fs = std::filesystem;

constexpr int kZlibLevel = 6;

struct OidHash {
  std::size_t operator()(const git_oid& id) const {
    std::size_t h;
    std::memcpy(&h, id.id, sizeof h);  // ids are uniformly distributed already
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEq>;

git_oid to_git(const ObjectId& id) {
  git_oid out;
  std::memcpy(out.id, id.data(), id.size());
  return out;
}

ObjectId from_git(const git_oid& id) {
  ObjectId out;
  std::memcpy(out.data(), id.id, out.size());
  return out;
}

Result<lib::Commit> read_commit(git_repository* repo, const git_oid& id) {
  git_commit* commit = nullptr;
  VQ_TRY(lib::check(git_commit_lookup(&commit, repo, &id)));
  return lib::Commit(commit);
}

Result<OidSet> commit_ancestors(git_repository* repo, const git_oid& start) {
  OidSet seen;
  std::deque<git_oid> queue{start};
  while (!queue.empty()) {
    git_oid id = queue.front();
    queue.pop_front();
    if (!seen.insert(id).second) continue;
    auto commit = read_commit(repo, id);
    if (!commit.ok()) return std::move(commit).error().context(ctx::read_commit(lib::oid_hex(id)));
    const unsigned n = git_commit_parentcount(commit->get());
    for (unsigned i = 0; i < n; ++i) queue.push_back(*git_commit_parent_id(commit->get(), i));
  }
  return seen;
}

// Adds the tree and everything below it to `into`; submodule commits are not objects of this
// repository and are left out.
Result<void> walk_tree(git_repository* repo, const git_oid& tree_id, OidSet& into) {
  if (!into.insert(tree_id).second) return ok();
  git_tree* raw = nullptr;
  VQ_TRY(lib::check(git_tree_lookup(&raw, repo, &tree_id)));
  lib::Tree tree(raw);
  const std::size_t n = git_tree_entrycount(raw);
  for (std::size_t i = 0; i < n; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(raw, i);
    const unsigned type = static_cast<unsigned>(git_tree_entry_filemode_raw(entry)) & 0xF000u;
    if (type == 0x4000u) {
      VQ_TRY(walk_tree(repo, *git_tree_entry_id(entry), into));
    } else if (type == 0x8000u || type == 0xA000u) {
      into.insert(*git_tree_entry_id(entry));
    }
  }
  return ok();
}

bool take_new_object(const git_oid& id, const OidSet& present, OidSet& chosen) {
  return present.count(id) == 0 && chosen.insert(id).second;
}

Result<std::vector<git_oid>> objects_for(git_repository* repo, const git_oid& new_id,
                                         const std::optional<git_oid>& old) {
  OidSet known;
  if (old) {
    const std::string old_hex = lib::oid_hex(*old);
    git_object* obj = nullptr;
    if (git_object_lookup(&obj, repo, &*old, GIT_OBJECT_COMMIT) < 0)
      return Error("the session fork has commit " + old_hex +
                   " that this workspace does not; not overwriting it");
    lib::Object owned(obj);
    VQ_ASSIGN(OidSet ours, commit_ancestors(repo, new_id));
    if (ours.count(*old) == 0)
      return Error("the session fork moved to " + old_hex +
                   ", which is not in this workspace's history; not overwriting it");
    VQ_ASSIGN(known, commit_ancestors(repo, *old));
  }

  std::deque<git_oid> queue{new_id};
  OidSet visited;
  std::vector<std::pair<git_oid, git_oid>> commits;  // (commit, tree)
  std::vector<git_oid> boundary;
  while (!queue.empty()) {
    git_oid id = queue.front();
    queue.pop_front();
    if (known.count(id) != 0 || !visited.insert(id).second) continue;
    VQ_ASSIGN(lib::Commit commit, read_commit(repo, id));
    const unsigned n = git_commit_parentcount(commit.get());
    for (unsigned i = 0; i < n; ++i) {
      const git_oid& parent = *git_commit_parent_id(commit.get(), i);
      if (known.count(parent) != 0) {
        boundary.push_back(parent);
      } else {
        queue.push_back(parent);
      }
    }
    commits.emplace_back(id, *git_commit_tree_id(commit.get()));
  }

  OidSet present;
  for (const git_oid& id : boundary) {
    VQ_ASSIGN(lib::Commit commit, read_commit(repo, id));
    VQ_TRY(walk_tree(repo, *git_commit_tree_id(commit.get()), present));
  }

  std::vector<git_oid> out;
  for (const auto& [commit, tree] : commits) out.push_back(commit);
  OidSet chosen;
  for (const auto& [commit, tree] : commits) {
    OidSet snapshot;
    VQ_TRY(walk_tree(repo, tree, snapshot));
    std::vector<git_oid> fresh;
    for (const git_oid& id : snapshot)
      if (take_new_object(id, present, chosen)) fresh.push_back(id);
    std::sort(fresh.begin(), fresh.end(),
              [](const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; });
    out.insert(out.end(), fresh.begin(), fresh.end());
  }
  return out;
}

void entry_header(std::string& out, unsigned type, std::uint64_t size) {
  unsigned char byte = static_cast<unsigned char>((type << 4) | (size & 0x0F));
  size >>= 4;
  while (size != 0) {
    out.push_back(static_cast<char>(byte | 0x80));
    byte = static_cast<unsigned char>(size & 0x7F);
    size >>= 7;
  }
  out.push_back(static_cast<char>(byte));
}

void be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

Result<void> compress_into(std::string& out, const void* data, std::size_t size) {
  uLongf bound = compressBound(static_cast<uLong>(size));
  const std::size_t start = out.size();
  out.resize(start + bound);
  int rc = compress2(reinterpret_cast<Bytef*>(out.data() + start), &bound,
                     static_cast<const Bytef*>(data), static_cast<uLong>(size), kZlibLevel);
  if (rc != Z_OK) {
    out.resize(start);
    return Error(std::string("compress: ") + zError(rc));
  }
  out.resize(start + bound);
  return ok();
}

Result<void> build_pack(git_repository* repo, const std::vector<git_oid>& objects,
                        std::string& out) {
  git_odb* raw_odb = nullptr;
  VQ_TRY(lib::check(git_repository_odb(&raw_odb, repo)));
  lib::Odb odb(raw_odb);
  const std::size_t start = out.size();
  out += "PACK";
  be32(out, 2);
  be32(out, static_cast<std::uint32_t>(objects.size()));
  for (const git_oid& id : objects) {
    git_odb_object* raw = nullptr;
    if (int rc = git_odb_read(&raw, odb.get(), &id); rc < 0)
      return error_chain_line(rc).context(ctx::read_object(lib::oid_hex(id)));
    lib::OdbObject object(raw);
    const std::size_t size = git_odb_object_size(raw);
    entry_header(out, static_cast<unsigned>(git_odb_object_type(raw)), size);
    VQ_TRY(compress_into(out, git_odb_object_data(raw), size));
  }
  const crypto::Digest160 sum = crypto::sha1(std::string_view(out).substr(start));
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return ok();
}

Result<lib::Repository> open_repository(const fs::path& workspace) {
  lib::ensure_init();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, path_bytes(workspace).c_str()); rc < 0)
    return error_chain_line(rc).context(ctx::open_git_repository(path_lossy(workspace)));
  return lib::Repository(raw);
}

}  // namespace

std::string to_hex(const ObjectId& id) {
  return crypto::hex_encode(std::span<const uint8_t>(id.data(), id.size()));
}

Result<ObjectId> parse_object_id(std::string_view hex) {
  if (hex.size() != 40) return Error("invalid object id length " + std::to_string(hex.size()));
  auto bytes = crypto::hex_decode(hex);
  if (!bytes) return Error("invalid character in object id " + std::string(hex));
  ObjectId id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

void pkt_line(std::string& out, std::string_view payload) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t n = payload.size() + 4;
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(n >> shift) & 0xF]);
  out.append(payload);
}

Result<std::vector<Packet>> read_pkt_lines(std::string_view body) {
  std::vector<Packet> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (body.size() - pos < 4) return Error("truncated pkt-line");
    std::string_view len = body.substr(pos, 4);
    if (!utf8::valid(len)) return Error("the pkt-line length is not UTF-8");
    std::size_t n = 0;
    for (char c : len) {
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (v < 0) return Error("invalid digit found in string").context("pkt-line length");
      n = n * 16 + static_cast<std::size_t>(v);
    }
    if (n <= 2) {
      out.push_back(Packet{n == 0   ? Packet::Kind::kFlush
                           : n == 1 ? Packet::Kind::kDelimiter
                                    : Packet::Kind::kResponseEnd,
                           {}});
      pos += 4;
      continue;
    }
    if (n == 3 || n > body.size() - pos) return Error("bad pkt-line length " + std::to_string(n));
    out.push_back(Packet{Packet::Kind::kData, std::string(body.substr(pos + 4, n - 4))});
    pos += n;
  }
  return out;
}

Result<void> check_report_status(std::string_view body, std::string_view ref) {
  VQ_ASSIGN(std::vector<Packet> packets, read_pkt_lines(body));
  std::vector<std::string> lines;
  for (const Packet& p : packets) {
    if (p.kind != Packet::Kind::kData) continue;
    std::string_view payload = p.payload;
    // A reply on the side-band's first channel.
    if (!payload.empty() && payload.front() == '\x01') payload.remove_prefix(1);
    std::string line = utf8::lossy(payload);
    line.resize(utf8::trim_end(line).size());
    lines.push_back(std::move(line));
  }
  for (const auto& line : lines) {
    if (line.size() >= 7 && line.starts_with("unpack ")) {
      if (line != "unpack ok") return Error("the server could not unpack the push: " + line);
      break;
    }
  }
  const std::string ng = "ng " + std::string(ref);
  for (const auto& line : lines)
    if (line.starts_with(ng)) return Error("the server rejected the push: " + line);
  const std::string okay = "ok " + std::string(ref);
  for (const auto& line : lines)
    if (line == okay) return ok();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += lines[i];
  }
  return Error("the server did not confirm the push: " + joined);
}

Result<std::vector<ObjectId>> objects_to_push(const fs::path& workspace, const ObjectId& new_id,
                                              const std::optional<ObjectId>& old) {
  VQ_ASSIGN(lib::Repository repo, open_repository(workspace));
  std::optional<git_oid> old_git;
  if (old) old_git = to_git(*old);
  VQ_ASSIGN(std::vector<git_oid> ids, objects_for(repo.get(), to_git(new_id), old_git));
  std::vector<ObjectId> out;
  out.reserve(ids.size());
  for (const git_oid& id : ids) out.push_back(from_git(id));
  return out;
}

Result<PackRequest> pack_task(const fs::path& workspace, const ObjectId& new_id,
                              const std::optional<ObjectId>& old, std::string_view ref,
                              const std::vector<std::string>& capabilities) {
  VQ_ASSIGN(lib::Repository repo, open_repository(workspace));
  std::optional<git_oid> old_git;
  if (old) old_git = to_git(*old);
  VQ_ASSIGN(std::vector<git_oid> objects, objects_for(repo.get(), to_git(new_id), old_git));

  std::string command =
      (old ? to_hex(*old) : std::string(40, '0')) + " " + to_hex(new_id) + " " + std::string(ref);
  command.push_back('\0');
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) command += ' ';
    command += capabilities[i];
  }
  command += " agent=vantorque/" + std::string(kVersion) + "\n";

  PackRequest request;
  pkt_line(request.body, command);
  request.body += "0000";
  VQ_TRY(build_pack(repo.get(), objects, request.body));
  request.objects = objects.size();
  return request;
}

}  // namespace vq::git
