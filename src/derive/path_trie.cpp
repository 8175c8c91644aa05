#include "derive/path_trie.hpp"

#include <functional>

namespace vq::derive::paths {

std::string_view strip_dot_slash(std::string_view path) {
  while (path.size() >= 2 && path[0] == '.' && path[1] == '/') path.remove_prefix(2);
  return path;
}

PathTrie::PathTrie() : slots_(16) {
  first_child_.push_back(kNone);
  next_sibling_.push_back(kNone);
}

std::uint64_t PathTrie::hash(int parent, std::string_view component) {
  std::uint64_t h = std::hash<std::string_view>{}(component) ^
                    ((static_cast<std::uint64_t>(parent) + 1) * 0x9e3779b97f4a7c15ULL);
  // A finaliser spreads the parent's bits into the low ones the table indexes by.
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 29;
  return h;
}

std::size_t PathTrie::find_slot(int parent, std::string_view component, std::uint64_t h) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.node == kNone) return i;
    if (slot.hash == h && slot.parent == parent &&
        std::string_view(text_).substr(slot.text_at, slot.text_len) == component) {
      return i;
    }
  }
}

int PathTrie::child(int parent, std::string_view component) const {
  return slots_[find_slot(parent, component, hash(parent, component))].node;
}

int PathTrie::child_or_add(int parent, std::string_view component) {
  const std::uint64_t h = hash(parent, component);
  Slot& slot = slots_[find_slot(parent, component, h)];
  if (slot.node != kNone) return slot.node;
  const int node = static_cast<int>(first_child_.size());
  slot = Slot{h, node, parent, static_cast<std::uint32_t>(text_.size()),
              static_cast<std::uint32_t>(component.size())};
  text_.append(component);
  first_child_.push_back(kNone);
  next_sibling_.push_back(first_child_[parent]);
  first_child_[parent] = node;
  // At most half full keeps the probes short.
  if (2 * first_child_.size() > slots_.size()) grow();
  return node;
}

void PathTrie::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.node == kNone) continue;
    std::size_t j = slot.hash & mask;
    while (slots_[j].node != kNone) j = (j + 1) & mask;
    slots_[j] = slot;
  }
}

}  // namespace vq::derive::paths
