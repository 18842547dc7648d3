// Parameter keys: splitting at "_", and the r and s key searches that accept stored keys
// whose parts are in another order.
#pragma once
#include <array>
#include <cstdint>
#include <vector>
#include <string>
#include <string_view>

#include "cavi/maps.hpp"
#include "cavi/model.hpp"

namespace cavi {

// Number of parts of key split at every "_"; the first max_parts are written to parts.
size_t split_key(std::string_view key, std::string_view* parts, size_t max_parts);

std::string join_key(std::initializer_list<std::string_view> parts);

// Outcome of a key search: a key position in its map, or one of these.
constexpr uint32_t kNotFound = kNone;
constexpr uint32_t kMalformedFirst = kNone - 1;  // the scan met a malformed key before a match

// Finds the r key of guides (a, b, c): the stored key a_b_c if there is one, else the first
// key in map order whose three parts are an ordering of (a, b, c). A key that does not split
// into three parts, met before that match, makes the search fail. Parts are given as ids
// from one interning table; parts that table does not know cannot match.
class RKeySearch {
 public:
  template <class IdOf>
  RKeySearch(const OrderedMap<uint64_t>& hash_r, const IdOf& id_of) : empty_(hash_r.empty()) {
    parts_.resize(hash_r.size());
    std::string_view p[4], previous[2];
    uint32_t a = kNone, b = kNone;
    for (size_t k = 0; k < hash_r.size(); ++k) {
      if (split_key(hash_r.key(k), p, 4) != 3) {
        parts_[k] = {kMalformed, kMalformed, kMalformed};
        if (first_malformed_ == kNone) first_malformed_ = static_cast<uint32_t>(k);
        continue;
      }
      // Keys in a screen's order share leading guides with the key before them.
      if (p[0] != previous[0]) a = id_of(p[0]), previous[0] = p[0], previous[1] = {};
      if (p[1] != previous[1]) b = id_of(p[1]), previous[1] = p[1];
      parts_[k] = {a, b, id_of(p[2])};
      if (a != kNone && b != kNone && parts_[k][2] != kNone) exact_.insert(ordered(a, b, parts_[k][2]), uint32_t(k));
    }
  }
  uint32_t find(uint32_t a, uint32_t b, uint32_t c) const;
  // The ids of key k's three parts (kNone for a part no observation has); malformed(k) when
  // the key does not split into three parts.
  const std::array<uint32_t, 3>& parts(size_t k) const { return parts_[k]; }
  bool malformed(size_t k) const { return parts_[k][0] == kMalformed; }

 private:
  static constexpr uint32_t kMalformed = kNone - 1;
  static IdKey ordered(uint32_t a, uint32_t b, uint32_t c) { return {a | (uint64_t{b} << 32), c}; }
  static IdKey sorted(uint32_t a, uint32_t b, uint32_t c);
  bool empty_;
  uint32_t first_malformed_ = kNone;
  std::vector<std::array<uint32_t, 3>> parts_;
  IdIndex exact_;
  // Built at the first search the exact keys do not answer: screens that store every r key
  // in the order of its observations never need it.
  mutable IdIndex canonical_;
  mutable bool canonical_built_ = false;
};

// Finds the s key of genes (g, h, f) and sample l: the stored key g_h_f_l if there is one,
// else the first key in map order with fourth part l and first three parts an ordering of
// (g, h, f). A key that does not split into four parts, met before that match, makes the
// search fail. Gene and sample ids come from the caller's interning tables.
class SKeySearch {
 public:
  template <class GeneId, class SampleId>
  SKeySearch(const OrderedMap<Pair>& hash_s, const GeneId& gene_id, const SampleId& sample_id)
      : hash_s_(hash_s) {
    std::string_view p[5];
    for (size_t k = 0; k < hash_s.size(); ++k) {
      if (split_key(hash_s.key(k), p, 5) != 4) {
        if (first_malformed_ == kNone) first_malformed_ = static_cast<uint32_t>(k);
        continue;
      }
      uint32_t a = gene_id(p[0]), b = gene_id(p[1]), c = gene_id(p[2]), l = sample_id(p[3]);
      if (a == kNone || b == kNone || c == kNone || l == kNone) continue;
      canonical_.insert(canonical(a, b, c, l), static_cast<uint32_t>(k));
    }
  }
  uint32_t find(std::string_view g, std::string_view h, std::string_view f, std::string_view l,
                uint32_t gid, uint32_t hid, uint32_t fid, uint32_t lid) const;

 private:
  static IdKey canonical(uint32_t a, uint32_t b, uint32_t c, uint32_t l);
  const OrderedMap<Pair>& hash_s_;
  uint32_t first_malformed_ = kNone;
  IdIndex canonical_;
};

}  // namespace cavi
