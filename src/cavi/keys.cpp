// Key splitting and joining, and the r and s key searches.
#include "cavi/keys.hpp"


namespace cavi {

size_t split_key(std::string_view key, std::string_view* parts, size_t max_parts) {
  size_t count = 0, begin = 0;
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '_') {
      if (count < max_parts) parts[count] = key.substr(begin, i - begin);
      ++count;
      begin = i + 1;
    }
  }
  return count;
}

std::string join_key(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '_';
    out += p;
    first = false;
  }
  return out;
}

// The first match in map order wins unless a malformed key comes before it.
static uint32_t resolve_scan(uint32_t first_match, uint32_t first_malformed) {
  if (first_malformed != kNone && (first_match == kNone || first_malformed < first_match)) return kMalformedFirst;
  return first_match;
}

IdKey RKeySearch::sorted(uint32_t a, uint32_t b, uint32_t c) {
  sort3(a, b, c);
  return ordered(a, b, c);
}

uint32_t RKeySearch::find(uint32_t a, uint32_t b, uint32_t c) const {
  if (empty_) return kNotFound;
  uint32_t exact = exact_.find(ordered(a, b, c));
  if (exact != kNone) return exact;
  if (!canonical_built_) {
    for (size_t k = 0; k < parts_.size(); ++k) {
      auto [p, q, r] = parts_[k];
      if (p < kMalformed && q < kMalformed && r < kMalformed) canonical_.insert(sorted(p, q, r), uint32_t(k));
    }
    canonical_built_ = true;
  }
  return resolve_scan(canonical_.find(sorted(a, b, c)), first_malformed_);
}

IdKey SKeySearch::canonical(uint32_t a, uint32_t b, uint32_t c, uint32_t l) {
  sort3(a, b, c);
  return {a | (uint64_t{b} << 32), c | (uint64_t{l} << 32)};
}

uint32_t SKeySearch::find(std::string_view g, std::string_view h, std::string_view f, std::string_view l,
                          uint32_t gid, uint32_t hid, uint32_t fid, uint32_t lid) const {
  if (hash_s_.empty()) return kNotFound;
  // Gene names may hold "_", so the exact key is compared as a whole string.
  uint32_t exact = hash_s_.find(join_key({g, h, f, l}));
  if (exact != kNone) return exact;
  return resolve_scan(canonical_.find(canonical(gid, hid, fid, lid)), first_malformed_);
}

}  // namespace cavi
