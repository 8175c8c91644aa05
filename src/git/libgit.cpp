#include "git/libgit.hpp"

#include <git2/sys/config.h>
#include <git2/sys/repository.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/crypto.hpp"

namespace vq::git {

Error error_chain_line(int code) {
  const git_error* last = git_error_last();
  if (last != nullptr && last->message != nullptr && last->message[0] != '\0')
    return Error(last->message);
  return Error("git error " + std::to_string(code));
}

}  // namespace vq::git

namespace vq::git::lib {
namespace {

// ---- The in-memory configuration layer

struct MemoryEntry {
  git_config_entry entry{};
  std::string name;
  std::string value;
};

struct MemoryBackend {
  git_config_backend parent;  // first, so the library's pointer is ours
  std::vector<std::pair<std::string, std::string>> entries;
  // What `get` hands out, alive as long as the layer: the library reads a snapshot's value
  // after it has "freed" the entry it got (git_config_get_string).
  std::vector<std::unique_ptr<MemoryEntry>> answers;
  git_config_level_t level = GIT_CONFIG_LEVEL_APP;
};

struct MemoryIterator {
  git_config_iterator parent;  // first, as the library expects
  std::vector<std::unique_ptr<MemoryEntry>> entries;
  std::size_t next = 0;
};

// Section and key are compared in lower case; a subsection keeps its case.
std::string normalise(std::string_view key) {
  std::string out(key);
  const std::size_t first = out.find('.');
  const std::size_t last = out.rfind('.');
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i < first || i > last) {
      char& c = out[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The layer owns its entries; the library's free of one changes nothing.
void keep_entry(git_config_entry*) {}

std::unique_ptr<MemoryEntry> make_entry(const std::string& name, const std::string& value,
                                        git_config_level_t level) {
  auto e = std::make_unique<MemoryEntry>();
  e->name = name;
  e->value = value;
  e->entry.name = e->name.c_str();
  e->entry.value = e->value.c_str();
  e->entry.level = level;
  e->entry.include_depth = 0;
  return e;
}

int backend_open(git_config_backend* b, git_config_level_t level, const git_repository*) {
  reinterpret_cast<MemoryBackend*>(b)->level = level;
  return 0;
}

int backend_get(git_config_backend* b, const char* key, git_config_entry** out) {
  auto* self = reinterpret_cast<MemoryBackend*>(b);
  // The last of several values of one key wins, as in a file.
  for (auto it = self->answers.rbegin(); it != self->answers.rend(); ++it) {
    if ((*it)->name == key) {
      (*it)->entry.level = self->level;
      *out = &(*it)->entry;
      return 0;
    }
  }
  return GIT_ENOTFOUND;
}

int backend_read_only(git_config_backend*, const char*, const char*) {
  git_error_set_str(GIT_ERROR_CONFIG, "the in-memory configuration cannot be changed");
  return -1;
}
int backend_read_only_multivar(git_config_backend*, const char*, const char*, const char*) {
  git_error_set_str(GIT_ERROR_CONFIG, "the in-memory configuration cannot be changed");
  return -1;
}
int backend_del(git_config_backend*, const char*) {
  git_error_set_str(GIT_ERROR_CONFIG, "the in-memory configuration cannot be changed");
  return -1;
}

int iterator_next(git_config_entry** out, git_config_iterator* it) {
  auto* self = reinterpret_cast<MemoryIterator*>(it);
  if (self->next >= self->entries.size()) return GIT_ITEROVER;
  *out = &self->entries[self->next++]->entry;
  return 0;
}

void iterator_free(git_config_iterator* it) {
  delete reinterpret_cast<MemoryIterator*>(it);
}

int backend_iterator(git_config_iterator** out, git_config_backend* b) {
  auto* self = reinterpret_cast<MemoryBackend*>(b);
  auto* it = new MemoryIterator();
  it->parent.backend = b;
  it->parent.flags = 0;
  it->parent.next = &iterator_next;
  it->parent.free = &iterator_free;
  for (const auto& [k, v] : self->entries) it->entries.push_back(make_entry(k, v, self->level));
  *out = &it->parent;
  return 0;
}

int backend_lock(git_config_backend*) {
  return 0;
}
int backend_unlock(git_config_backend*, int) {
  return 0;
}
void backend_free(git_config_backend* b) {
  delete reinterpret_cast<MemoryBackend*>(b);
}

MemoryBackend* new_backend(std::vector<std::pair<std::string, std::string>> entries);

int backend_snapshot(git_config_backend** out, git_config_backend* b) {
  *out = &new_backend(reinterpret_cast<MemoryBackend*>(b)->entries)->parent;
  return 0;
}

MemoryBackend* new_backend(std::vector<std::pair<std::string, std::string>> entries) {
  auto* b = new MemoryBackend();
  git_config_init_backend(&b->parent, GIT_CONFIG_BACKEND_VERSION);
  // Read-only, so the library never picks this layer to write a setting into.
  b->parent.readonly = 1;
  b->parent.open = &backend_open;
  b->parent.get = &backend_get;
  b->parent.set = &backend_read_only;
  b->parent.set_multivar = &backend_read_only_multivar;
  b->parent.del = &backend_del;
  b->parent.del_multivar = &backend_read_only;
  b->parent.iterator = &backend_iterator;
  b->parent.snapshot = &backend_snapshot;
  b->parent.lock = &backend_lock;
  b->parent.unlock = &backend_unlock;
  b->parent.free = &backend_free;
  b->entries = std::move(entries);
  for (const auto& [k, v] : b->entries) {
    b->answers.push_back(make_entry(k, v, b->level));
    b->answers.back()->entry.free = &keep_entry;
  }
  return b;
}

}  // namespace

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

Result<void> check(int code) {
  if (code >= 0) return ok();
  return error_chain_line(code);
}

Result<void> add_memory_layer(git_config* config,
                              const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::pair<std::string, std::string>> normalised;
  normalised.reserve(entries.size());
  for (const auto& [k, v] : entries) normalised.emplace_back(normalise(k), v);
  MemoryBackend* backend = new_backend(std::move(normalised));
  int rc = git_config_add_backend(config, &backend->parent, GIT_CONFIG_LEVEL_APP, nullptr, 1);
  if (rc < 0) {
    backend_free(&backend->parent);
    return error_chain_line(rc);
  }
  return ok();
}

Result<void> use_own_config(git_repository* repo, const std::string& file,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
  git_config* raw = nullptr;
  VQ_TRY(check(git_config_new(&raw)));
  Config config(raw);
  VQ_TRY(check(git_config_add_file_ondisk(config.get(), file.c_str(), GIT_CONFIG_LEVEL_LOCAL,
                                          repo, 0)));
  VQ_TRY(add_memory_layer(config.get(), entries));
  // The repository holds a reference of its own.
  git_repository_set_config(repo, config.get());
  return ok();
}

std::string oid_hex(const git_oid& id) {
  return crypto::hex_encode(std::span<const uint8_t>(id.id, GIT_OID_RAWSZ));
}

Result<git_oid> parse_oid(std::string_view hex) {
  git_oid id;
  if (hex.size() != GIT_OID_HEXSZ) return Error("invalid object id " + std::string(hex));
  if (git_oid_fromstrn(&id, hex.data(), hex.size()) < 0) return error_chain_line(-1);
  return id;
}

}  // namespace vq::git::lib
