// Insertion-ordered string maps with their keys in one arena, and small open-addressing indexes.
//
// Written by hand because the standard containers allocate a node per key (10^7 keys at our
// scale) and iterate in an order of their own, while every list we build must follow the
// caller's dict order so that results are reproducible.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cavi {

constexpr uint32_t kNone = 0xFFFFFFFFu;

inline uint64_t hash_bytes(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xff51afd7ed558ccdull);
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// Index from strings to dense ids; the strings themselves live elsewhere (key_of(id)).
class StringIndex {
 public:
  template <class KeyOf>
  uint32_t find(std::string_view key, const KeyOf& key_of) const {
    if (slots_.empty()) return kNone;
    uint32_t tag = tag_of(key);
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == kNone) return kNone;
      if (s.tag == tag && key_of(s.id) == key) return s.id;
    }
  }

  // Returns the id already stored for key, or stores and returns id.
  template <class KeyOf>
  uint32_t insert(std::string_view key, uint32_t id, const KeyOf& key_of) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    uint32_t tag = tag_of(key);
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.id == kNone) {
        s = {id, tag};
        ++count_;
        return id;
      }
      if (s.tag == tag && key_of(s.id) == key) return s.id;
    }
  }

  void reserve(size_t n) {
    while (slots_.size() < 2 * n) grow();
  }

 private:
  struct Slot {
    uint32_t id = kNone;
    uint32_t tag = 0;
  };
  static uint32_t tag_of(std::string_view key) {
    uint64_t h = hash_bytes(key);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kNone) continue;
      size_t i = s.tag & mask_;
      while (slots_[i].id != kNone) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// Sorts three ids in place (a sorting network; std::sort trips false bounds warnings here).
inline void sort3(uint32_t& a, uint32_t& b, uint32_t& c) {
  if (b < a) std::swap(a, b);
  if (c < b) std::swap(b, c);
  if (b < a) std::swap(a, b);
}

// A key of up to four small integers (ids), for memo tables and inverted indexes.
struct IdKey {
  uint64_t a = 0, b = 0;
  bool operator==(const IdKey&) const = default;
};

// Index from IdKey to dense ids, open addressing.
class IdIndex {
 public:
  uint32_t find(IdKey key) const {
    if (slots_.empty()) return kNone;
    for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == kNone) return kNone;
      if (s.key == key) return s.id;
    }
  }
  // Returns the id already stored for key, or stores and returns id.
  uint32_t insert(IdKey key, uint32_t id) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.id == kNone) {
        s = {key, id};
        ++count_;
        return id;
      }
      if (s.key == key) return s.id;
    }
  }
  size_t size() const { return count_; }

 private:
  struct Slot {
    IdKey key;
    uint32_t id = kNone;
  };
  static size_t hash(IdKey k) { return mix64(k.a ^ mix64(k.b + 0x9E3779B97F4A7C15ull)); }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kNone) continue;
      size_t i = hash(s.key) & mask_;
      while (slots_[i].id != kNone) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// String-keyed map that iterates in insertion order (the caller's dict order).
template <class V>
class OrderedMap {
 public:
  void reserve(size_t n) {
    ends_.reserve(n);
    values_.reserve(n);
  }
  // Keys come from a dict, so they are unique; no check is made here.
  void push(std::string_view key, V value) {
    arena_.append(key);
    ends_.push_back(arena_.size());
    values_.push_back(std::move(value));
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view key(size_t i) const {
    size_t begin = i ? ends_[i - 1] : 0;
    return {arena_.data() + begin, ends_[i] - begin};
  }
  const V& value(size_t i) const { return values_[i]; }

  // Position of key in insertion order, or kNone. The index is built on first use;
  // maps are only searched on the calling thread, while the lookup is built.
  uint32_t find(std::string_view k) const {
    auto key_of = [this](uint32_t id) { return key(id); };
    if (!indexed_) {
      index_.reserve(size());
      for (size_t i = 0; i < size(); ++i) index_.insert(key(i), static_cast<uint32_t>(i), key_of);
      indexed_ = true;
    }
    return index_.find(k, key_of);
  }

 private:
  std::string arena_;
  std::vector<uint64_t> ends_;
  std::vector<V> values_;
  mutable StringIndex index_;
  mutable bool indexed_ = false;
};

}  // namespace cavi
