// An index of paths by their components read from the end, for the editor model's notion of
// two paths naming one file: after leading "./" are removed, they are equal, or the longer ends
// with the shorter right after a slash. In component terms the shorter path's components, read
// from the end, begin the longer one's; so every path that matches a given one sits on the
// walk of its components from the end (the shorter ones) or below the node it ends at (the
// longer ones), and a lookup costs the length of the path, not the number of paths held.
//
// The trie holds only structure; users keep what they store per node in their own vectors,
// indexed by node id (ids run from 0 to size() - 1; 0 is the root, which no path ends at).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq::derive::paths {

// `path` with every leading "./" removed, repeatedly.
std::string_view strip_dot_slash(std::string_view path);

class PathTrie {
 public:
  static constexpr int kRoot = 0;
  static constexpr int kNone = -1;

  PathTrie();

  std::size_t size() const { return first_child_.size(); }

  // Adds `path` (already stripped of leading "./") and returns the node it ends at. `visit`
  // sees every node of the walk, from its last component's node to its own: the nodes below
  // which the path is found.
  template <class F>
  int insert(std::string_view path, F&& visit) {
    int node = kRoot;
    for_each_component_from_end(path, [&](std::string_view component) {
      node = child_or_add(node, component);
      visit(node);
      return true;
    });
    return node;
  }
  int insert(std::string_view path) {
    return insert(path, [](int) {});
  }

  // Calls `visit` for every existing node of the walk of `path` (already stripped), shortest
  // suffix first: the nodes of the held paths that are `path` itself or end it at a slash.
  // Returns the node `path` ends at, or kNone when the walk leaves the trie before its end.
  template <class F>
  int walk(std::string_view path, F&& visit) const {
    int node = kRoot;
    for_each_component_from_end(path, [&](std::string_view component) {
      node = child(node, component);
      if (node == kNone) return false;
      visit(node);
      return true;
    });
    return node;
  }

  // Calls `visit` for every node strictly below `node`: the held paths that end with the path
  // of `node` right after a slash.
  template <class F>
  void for_each_below(int node, F&& visit) const {
    std::vector<int> stack;
    for (int c = first_child_[node]; c != kNone; c = next_sibling_[c]) stack.push_back(c);
    while (!stack.empty()) {
      int n = stack.back();
      stack.pop_back();
      visit(n);
      for (int c = first_child_[n]; c != kNone; c = next_sibling_[c]) stack.push_back(c);
    }
  }

 private:
  // Calls `f` with each component of `path` (split at every "/", empty ones included), last
  // first, until it returns false.
  template <class F>
  static void for_each_component_from_end(std::string_view path, F&& f) {
    std::size_t end = path.size();
    while (true) {
      std::size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
      std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
      if (!f(path.substr(begin, end - begin))) return;
      if (slash == std::string_view::npos) return;
      end = slash;
    }
  }

  static std::uint64_t hash(int parent, std::string_view component);
  // The slot holding (parent, component), or the empty slot where it belongs.
  std::size_t find_slot(int parent, std::string_view component, std::uint64_t h) const;
  int child(int parent, std::string_view component) const;
  int child_or_add(int parent, std::string_view component);
  void grow();

  // Children by (parent, component) in one open-addressed table; a slot keeps everything its
  // lookup compares, so a probe touches the slot and the component's text only.
  struct Slot {
    std::uint64_t hash = 0;
    int node = kNone;  // kNone: empty
    int parent = kNone;
    std::uint32_t text_at = 0;  // the component, a stretch of `text_`
    std::uint32_t text_len = 0;
  };
  std::vector<Slot> slots_;
  // Per node: its child list.
  std::vector<int> first_child_;
  std::vector<int> next_sibling_;
  std::string text_;
};

}  // namespace vq::derive::paths
