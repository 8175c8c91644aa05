#include "derive/path_trie.hpp"

namespace vq::derive::paths {

std::string_view strip_dot_slash(std::string_view path) {
  while (path.size() >= 2 && path[0] == '.' && path[1] == '/') path.remove_prefix(2);
  return path;
}

PathTrie::PathTrie() {
  first_child_.push_back(kNone);
  next_sibling_.push_back(kNone);
}

int PathTrie::child(int parent, std::string_view component) const {
  auto it = children_.find(KeyView{parent, component});
  return it == children_.end() ? kNone : it->second;
}

int PathTrie::child_or_add(int parent, std::string_view component) {
  auto it = children_.find(KeyView{parent, component});
  if (it != children_.end()) return it->second;
  int node = static_cast<int>(first_child_.size());
  children_.emplace(Key{parent, std::string(component)}, node);
  first_child_.push_back(kNone);
  next_sibling_.push_back(first_child_[parent]);
  first_child_[parent] = node;
  return node;
}

}  // namespace vq::derive::paths
