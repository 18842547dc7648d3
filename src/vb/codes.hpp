// Dense codes for 64- or 128-bit keys in order of first appearance (an open-addressing table).
#pragma once
#include <cstdint>
#include <vector>

namespace vb {

// Up to four codes below 2^21 - 1, sorted, padded with 2^21 - 1: three in lo, the fourth in hi.
struct Key128 {
  uint64_t lo = ~uint64_t{0}, hi = 0;
  bool operator==(const Key128&) const = default;
};

inline uint64_t mix64(uint64_t k) {  // splitmix64's finaliser
  k ^= k >> 30;
  k *= 0xbf58476d1ce4e5b9ULL;
  k ^= k >> 27;
  k *= 0x94d049bb133111ebULL;
  return k ^ (k >> 31);
}
inline uint64_t hash_key(uint64_t k) { return mix64(k); }
inline uint64_t hash_key(const Key128& k) { return mix64(k.lo ^ mix64(k.hi)); }
inline uint64_t empty_key(uint64_t) { return ~uint64_t{0}; }
inline Key128 empty_key(const Key128&) { return Key128{}; }

// Hand-written: the standard map allocates a node per key and is several times slower on the
// 10^8 lookups of a large screen; this one is a flat array probed linearly.
template <class Key = uint64_t>
class FirstAppearance {
 public:
  // The code of key, a new one (the number of keys seen so far) if it was not seen before.
  // Keys must differ from the empty key (~0 in the low 64 bits).
  uint32_t code(const Key& key) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    for (size_t at = hash(key) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.key == key) return slot.code;
      if (slot.key == kEmpty) {
        slot = {key, static_cast<uint32_t>(size_)};
        return static_cast<uint32_t>(size_++);
      }
    }
  }
  size_t size() const { return size_; }
  // Room for `keys` keys without growing.
  void reserve(size_t keys) {
    while ((keys + 1) * 2 > slots_.size()) grow();
  }

 private:
  static inline const Key kEmpty = empty_key(Key{});
  struct Slot {
    Key key = kEmpty;
    uint32_t code = 0;
  };
  static uint64_t hash(const Key& k) { return hash_key(k); }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.key == kEmpty) continue;
      size_t at = hash(slot.key) & mask;
      while (slots_[at].key != kEmpty) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// The same for keys that map to indices below a small bound: an array indexed by index_of(key).
template <class IndexOf>
class DenseCodes {
 public:
  DenseCodes() = default;
  DenseCodes(IndexOf index_of, uint64_t size) : index_of_(index_of), code_(size, UINT32_MAX) {}
  void reserve(size_t) {}
  template <class Key>
  uint32_t code(const Key& key) {
    uint32_t& c = code_[index_of_(key)];
    if (c == UINT32_MAX) c = size_++;
    return c;
  }

 private:
  IndexOf index_of_{};
  uint32_t size_ = 0;
  std::vector<uint32_t> code_;
};

}  // namespace vb
