// Maps and sets that remember their most recently used keys only: past the capacity the key
// used longest ago is forgotten. The normalisers keep what ties one report to another (a tool
// call's name for its result, a prompt already emitted) in these, since those reports come
// close together while a session can go on for a million records.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace vq::observers {

namespace recent_detail {

// Entries by use, newest last; a lookup that finds and an insertion of a key already there
// count as a use. Iteration runs from the entry used longest ago.
template <class Key, class Entry, const Key& (*key_of)(const Entry&), class Hash>
class Core {
 public:
  using List = std::list<Entry>;
  using const_iterator = typename List::const_iterator;

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  std::size_t capacity() const { return capacity_; }
  void clear() {
    index_.clear();
    order_.clear();
  }
  const_iterator begin() const { return order_.begin(); }
  const_iterator end() const { return order_.end(); }

  // The same entries, whatever their order of use.
  friend bool operator==(const Core& a, const Core& b) {
    if (a.size() != b.size()) return false;
    for (const Entry& e : a.order_) {
      const Entry* other = b.peek(key_of(e));
      if (other == nullptr || !(*other == e)) return false;
    }
    return true;
  }

 protected:
  explicit Core(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}
  Core(const Core& other) : capacity_(other.capacity_) { *this = other; }
  Core& operator=(const Core& other) {
    if (this == &other) return *this;
    clear();
    capacity_ = other.capacity_;
    for (const Entry& e : other.order_) add(e);
    return *this;
  }
  Core(Core&&) noexcept = default;
  Core& operator=(Core&&) noexcept = default;

  Entry* use(const Key& key) {
    auto it = index_.find(std::cref(key));
    if (it == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second);
    return &*it->second;
  }
  const Entry* peek(const Key& key) const {
    auto it = index_.find(std::cref(key));
    return it == index_.end() ? nullptr : &*it->second;
  }
  // Adds an entry whose key is not there yet.
  Entry& add(Entry entry) {
    order_.push_back(std::move(entry));
    auto last = std::prev(order_.end());
    index_.emplace(std::cref(key_of(*last)), last);
    if (order_.size() > capacity_) {
      index_.erase(std::cref(key_of(order_.front())));
      order_.pop_front();
    }
    return *last;
  }

 private:
  struct RefHash {
    std::size_t operator()(std::reference_wrapper<const Key> k) const { return Hash{}(k.get()); }
  };
  struct RefEq {
    bool operator()(std::reference_wrapper<const Key> a,
                    std::reference_wrapper<const Key> b) const {
      return a.get() == b.get();
    }
  };

  std::size_t capacity_;
  List order_;
  std::unordered_map<std::reference_wrapper<const Key>, typename List::iterator, RefHash, RefEq>
      index_;
};

template <class K, class V>
const K& first_of(const std::pair<K, V>& entry) {
  return entry.first;
}
template <class K>
const K& itself(const K& key) {
  return key;
}

}  // namespace recent_detail

inline constexpr std::size_t kRecentCapacity = 16384;

template <class Key, class Value, class Hash = std::hash<Key>>
class RecentMap : public recent_detail::Core<Key, std::pair<Key, Value>,
                                             &recent_detail::first_of<Key, Value>, Hash> {
 public:
  using Entry = std::pair<Key, Value>;

  RecentMap() : RecentMap(kRecentCapacity) {}
  explicit RecentMap(std::size_t capacity) : Base(capacity) {}
  RecentMap(std::initializer_list<Entry> entries) : RecentMap() {
    for (const Entry& e : entries) insert_or_assign(e.first, e.second);
  }

  // The value of `key`, or null; a use of the key.
  Value* find(const Key& key) {
    Entry* e = this->use(key);
    return e ? &e->second : nullptr;
  }
  // Enters `key` with `value` unless it is there; either way a use of the key. Returns its
  // value and whether it was entered now.
  std::pair<Value*, bool> emplace(Key key, Value value) {
    if (Value* known = find(key)) return {known, false};
    return {&this->add(Entry(std::move(key), std::move(value))).second, true};
  }
  void insert_or_assign(Key key, Value value) {
    if (Value* known = find(key)) {
      *known = std::move(value);
    } else {
      this->add(Entry(std::move(key), std::move(value)));
    }
  }
  // The value of a key that is there, without using it.
  const Value& at(const Key& key) const {
    const Entry* e = this->peek(key);
    if (e == nullptr) throw std::out_of_range("RecentMap::at");
    return e->second;
  }

 private:
  using Base =
      recent_detail::Core<Key, std::pair<Key, Value>, &recent_detail::first_of<Key, Value>, Hash>;
};

template <class Key, class Hash = std::hash<Key>>
class RecentSet : public recent_detail::Core<Key, Key, &recent_detail::itself<Key>, Hash> {
 public:
  RecentSet() : RecentSet(kRecentCapacity) {}
  explicit RecentSet(std::size_t capacity) : Base(capacity) {}
  RecentSet(std::initializer_list<Key> keys) : RecentSet() {
    for (const Key& k : keys) insert(k);
  }

  // Enters `key` unless it is there; either way a use of the key. Returns the kept key and
  // whether it was entered now.
  std::pair<const Key*, bool> insert(Key key) {
    if (const Key* known = this->use(key)) return {known, false};
    return {&this->add(std::move(key)), true};
  }
  // Whether `key` is there; not a use of it.
  bool contains(const Key& key) const { return this->peek(key) != nullptr; }

 private:
  using Base = recent_detail::Core<Key, Key, &recent_detail::itself<Key>, Hash>;
};

}  // namespace vq::observers
