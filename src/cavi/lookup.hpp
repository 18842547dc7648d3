// The lookup table: one resolved record per observation and, per family key, the list of
// records its update sums over.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "cavi/model.hpp"

namespace cavi {

// The nine element offsets an observation's terms read, by the tag they come from.
enum Field : uint8_t { kT, kGi, kHj, kFk, kGl, kHl, kFl, kR, kS, kFieldCount };

// Offsets that fail the read that uses them: the tag's key is not in its position map,
// or its position lies outside the array.
constexpr uint32_t kMissingKey = 0xFFFFFFFFu;
constexpr uint32_t kOutside = 0xFFFFFFFEu;
constexpr uint64_t kLargestArray = 0xFFFFFFFDu;

// One observation (tau key), every keyed read resolved to a flat offset.
struct Record {
  uint32_t at[kFieldCount];
  uint32_t faults;  // bit f set when at[f] is one of the sentinels above
};

// Lists stored one after another; list i is items[start[i], start[i + 1]).
struct Lists {
  std::vector<uint64_t> start{0};
  std::vector<uint32_t> items;
  std::span<const uint32_t> list(size_t i) const { return {items.data() + start[i], items.data() + start[i + 1]}; }
  size_t count() const { return start.size() - 1; }
  void close_list() { start.push_back(items.size()); }
};

// The lists of one family, in the order of its position map's keys. Keys may share a list
// (all y keys of a gene do): key k sums over lists.list(list_of[k]).
struct Family {
  Lists lists;
  std::vector<uint32_t> list_of;
  std::vector<uint32_t> target;  // flat offset key k stores to, or kOutside
  std::span<const uint32_t> list(size_t key) const { return lists.list(list_of[key]); }
  size_t keys() const { return list_of.size(); }
};

struct Lookup {
  std::vector<Record> records;  // one per tau key, in hash_td order
  Family x, y, r, s;
  bool tau_positions_unique = true;  // no two tau keys store to the same element
};

// Builds the lookup table in six stages (x, y, r, s, tau, mae) with their progress and
// debug lines and failures, then stores it in the record; on failure nothing is stored.
void build_lookup(CAVI& model);

}  // namespace cavi
