// Lookup building: the six stages, from inverted indexes in time linear in their output.
//
// Each observation's record is resolved once; the stages then only decide, in their own
// order, which lists to print and which record (or key) is the first to fail, so the
// output and the failure are those of stage-by-stage building.
#include "cavi/lookup.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "runtime/console.hpp"
#include "cavi/keys.hpp"
#include "runtime/panic.hpp"

namespace cavi {

using runtime::append_quoted_list;
using runtime::panic;
using runtime::print;

namespace {

// Why building an observation's record fails, in the order the checks are made.
enum Outcome : uint8_t { kOk, kSplit, kGuideMap, kSUtil, kSNone, kRUtil, kRNone, kYMissing };

struct StageMessages {
  const char* label;  // debug label
  const char* split;  // tau key without four parts
  const char* s_none;
  const char* r_none;
};

constexpr StageMessages kStageX{"update x : ", "Error collect_all_x_keys", "Error find_s_keys in collect_all_x_keys",
                           "Error find_r_keys in collect_all_x_keys"};
constexpr StageMessages kStageY{"update y : ", "Error collect_all_keys in collect_all_y_keys",
                           "Error find_s_keys in collect_all_y_keys", "Error find_r_keys in collect_all_y_keys"};
constexpr StageMessages kStageR{"update r : ", "Error collect_all_keys in collect_all_r_keys",
                           "Error find_s_keys in collect_all_r_keys", "Error find_r_keys in collect_all_r_keys"};
constexpr StageMessages kStageS{"update s : ", "Error collect_all_s_keys", "Error find_s_keys in collect_all_s_keys",
                           "Error find_r_keys in collect_all_s_keys"};
constexpr StageMessages kStageTau{"update tau : ", "Error collect_all_tau_keys", "Error find_s_keys in collect_all_tau_keys",
                             "Error find_r_keys in collect_all_tau_keys"};
constexpr StageMessages kStageMae{"update mae : ", "Error collect_all_mae_keys", "Error find_s_keys in collect_all_mae_keys",
                             "Error find_r_keys in collect_all_mae_keys"};

constexpr uint32_t kUnknown = kNone - 1;  // not looked up yet

uint32_t narrow(uint64_t offset) { return offset == Array::kOutside ? kOutside : static_cast<uint32_t>(offset); }

// Dense ids for distinct strings; the strings are views into the record's maps.
class Interner {
 public:
  uint32_t intern(std::string_view s) {
    uint32_t id = index_.insert(s, static_cast<uint32_t>(names_.size()), key_of());
    if (id == names_.size()) names_.push_back(s);
    return id;
  }
  uint32_t find(std::string_view s) const { return index_.find(s, key_of()); }
  std::string_view name(uint32_t id) const { return names_[id]; }
  size_t size() const { return names_.size(); }

 private:
  struct KeyOf {
    const Interner* self;
    std::string_view operator()(uint32_t id) const { return self->names_[id]; }
  };
  KeyOf key_of() const { return {this}; }
  std::vector<std::string_view> names_;
  StringIndex index_;
};

// Groups items by list id, keeping their order within each list (a stable counting sort).
Lists group(size_t list_count, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  Lists out;
  out.start.assign(list_count + 1, 0);
  for (auto& e : entries) ++out.start[e.first + 1];
  for (size_t i = 0; i < list_count; ++i) out.start[i + 1] += out.start[i];
  out.items.resize(entries.size());
  std::vector<uint64_t> fill(out.start.begin(), out.start.end() - 1);
  for (auto& e : entries) out.items[fill[e.first]++] = e.second;
  return out;
}

// A set of at most three ids as a key: sorted, distinct, padded with kNone.
IdKey set_key(uint32_t a, uint32_t b, uint32_t c, uint32_t extra = 0) {
  sort3(a, b, c);
  if (b == a) b = kNone;
  if (c == a || c == b) c = kNone;
  sort3(a, b, c);
  return {a | (uint64_t{b} << 32), c | (uint64_t{extra} << 32)};
}

// Number of ids in a set key.
unsigned set_size(IdKey key) {
  return (uint32_t(key.a) != kNone) + (uint32_t(key.a >> 32) != kNone) + (uint32_t(key.b) != kNone);
}

class Builder {
 public:
  explicit Builder(const CAVI& m) : m_(m) {}

  Lookup run() {
    check_sizes();
    if (m_.verbose) print("Extracting references for speed up.\n");
    parse_tau_keys();
    resolve_guides();
    resolve_records();
    index_by_guide();
    stage_x();
    stage_y();
    stage_r();
    stage_s();
    stage_tau();
    stage_mae();
    out_.x.lists = std::move(by_guide_);
    out_.x.lists.close_list();  // the empty list of x keys that name no guide
    find_shared_tau_positions();
    return std::move(out_);
  }

 private:
  void check_sizes() const {
    const Array* arrays[] = {&m_.all_x, &m_.all_y, &m_.all_r, &m_.all_s, &m_.all_tau};
    for (const Array* a : arrays)
      if (a->data.size() > kLargestArray) panic("arrays of more than 4294967293 elements are not supported");
    if (m_.hash_td.size() >= kNone || m_.hash_x.size() >= kNone || m_.hash_y.size() >= kNone ||
        m_.hash_r.size() >= kNone || m_.hash_s.size() >= kNone)
      panic("maps of more than 4294967294 keys are not supported");
  }

  void parse_tau_keys() {
    size_t n = m_.hash_td.size();
    parts_.resize(n);
    outcome_.assign(n, kOk);
    std::string_view p[4], previous;
    std::array<uint32_t, 4> ids{};
    for (size_t t = 0; t < n; ++t) {
      std::string_view key = m_.hash_td.key(t);
      if (split_key(key, p, 4) != 4) {
        outcome_[t] = kSplit;
        any_malformed_ = true;
        previous = {};
        continue;
      }
      // Observations of one guide triple usually follow each other, one per sample.
      size_t guides_end = p[3].data() - key.data();
      if (previous.size() != guides_end || key.substr(0, guides_end) != previous) {
        ids = {guides_.intern(p[0]), guides_.intern(p[1]), guides_.intern(p[2]), 0};
        previous = key.substr(0, guides_end);
      }
      ids[3] = samples_.intern(p[3]);
      parts_[t] = ids;
    }
  }

  void resolve_guides() {
    guide_gene_.resize(guides_.size());
    guide_x_.resize(guides_.size());
    for (uint32_t g = 0; g < guides_.size(); ++g) {
      uint32_t e = m_.guide_to_gene_map.find(guides_.name(g));
      guide_gene_[g] = e == kNone ? kNone : genes_.intern(m_.guide_to_gene_map.value(e));
      uint32_t k = m_.hash_x.find(guides_.name(g));
      guide_x_[g] = k == kNone ? kMissingKey : narrow(m_.all_x.offset(m_.hash_x.value(k)));
    }
  }

  void resolve_records() {
    r_search_.emplace(m_.hash_r, [this](std::string_view p) { return guides_.find(p); });
    const RKeySearch& r_search = *r_search_;
    SKeySearch s_search(
        m_.hash_s, [this](std::string_view p) { return genes_.find(p); },
        [this](std::string_view p) { return samples_.find(p); });
    // Memo tables: the searches depend on a few ids, shared by many observations.
    IdIndex s_memo, y_memo;
    std::vector<uint32_t> s_found, y_found;
    auto memo = [](IdIndex& index, std::vector<uint32_t>& found, IdKey key, auto&& compute) {
      uint32_t id = index.insert(key, static_cast<uint32_t>(found.size()));
      if (id == found.size()) found.push_back(compute());
      return found[id];
    };
    // gene_sample keys in a dense table when it is no larger than the input, else memoised
    size_t pairs = genes_.size() * samples_.size();
    bool dense = pairs <= 2 * parts_.size() + 1024;
    std::vector<uint32_t> y_dense(dense ? pairs : 0, kUnknown);
    auto y_lookup = [&](uint32_t gene, uint32_t sample) {
      return m_.hash_y.find(join_key({genes_.name(gene), samples_.name(sample)}));
    };
    auto y_key = [&](uint32_t gene, uint32_t sample) {
      if (!dense) return memo(y_memo, y_found, IdKey{gene, sample}, [&] { return y_lookup(gene, sample); });
      uint32_t& slot = y_dense[size_t{gene} * samples_.size() + sample];
      if (slot == kUnknown) slot = y_lookup(gene, sample);
      return slot;
    };
    IdKey last_r{kNone, kNone}, last_s{kNone, kNone};
    uint32_t last_r_found = kNone, last_s_found = kNone;

    out_.records.resize(parts_.size());
    for (size_t t = 0; t < parts_.size(); ++t) {
      Record& rec = out_.records[t];
      std::fill(std::begin(rec.at), std::end(rec.at), kOutside);
      rec.faults = 0;
      if (outcome_[t] != kOk) continue;
      auto [i, j, k, l] = parts_[t];
      uint32_t g = guide_gene_[i], h = guide_gene_[j], f = guide_gene_[k];
      if (g == kNone || h == kNone || f == kNone) {
        outcome_[t] = kGuideMap;
        continue;
      }
      IdKey s_key{g | (uint64_t{h} << 32), f | (uint64_t{l} << 32)};
      if (!(s_key == last_s)) {
        last_s = s_key;
        last_s_found = memo(s_memo, s_found, s_key, [&] {
          return s_search.find(genes_.name(g), genes_.name(h), genes_.name(f), samples_.name(l), g, h, f, l);
        });
      }
      uint32_t s = last_s_found;
      if (s == kMalformedFirst || s == kNotFound) {
        outcome_[t] = s == kNotFound ? kSNone : kSUtil;
        continue;
      }
      IdKey r_key{i | (uint64_t{j} << 32), k};
      if (!(r_key == last_r)) {
        last_r = r_key;
        last_r_found = r_search.find(i, j, k);
      }
      uint32_t r = last_r_found;
      if (r == kMalformedFirst || r == kNotFound) {
        outcome_[t] = r == kNotFound ? kRNone : kRUtil;
        continue;
      }
      uint32_t yg = y_key(g, l), yh = y_key(h, l), yf = y_key(f, l);
      if (yg == kNone || yh == kNone || yf == kNone) {
        outcome_[t] = kYMissing;
        continue;
      }
      rec.at[kT] = narrow(m_.all_tau.offset(m_.hash_td.value(t)));
      rec.at[kGi] = guide_x_[i];
      rec.at[kHj] = guide_x_[j];
      rec.at[kFk] = guide_x_[k];
      rec.at[kGl] = narrow(m_.all_y.offset(m_.hash_y.value(yg)));
      rec.at[kHl] = narrow(m_.all_y.offset(m_.hash_y.value(yh)));
      rec.at[kFl] = narrow(m_.all_y.offset(m_.hash_y.value(yf)));
      rec.at[kR] = narrow(m_.all_r.offset(m_.hash_r.value(r)));
      rec.at[kS] = narrow(m_.all_s.offset(m_.hash_s.value(s)));
      for (int f2 = 0; f2 < kFieldCount; ++f2)
        if (rec.at[f2] >= kOutside) rec.faults |= 1u << f2;
    }
    all_ok_ = std::all_of(outcome_.begin(), outcome_.end(), [](uint8_t o) { return o == kOk; });
  }

  // Tau keys by guide: each observation once under every distinct guide among its parts.
  void index_by_guide() {
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    entries.reserve(parts_.size() * 3);
    for (size_t t = 0; t < parts_.size(); ++t) {
      if (outcome_[t] == kSplit) continue;
      auto [i, j, k, l] = parts_[t];
      entries.push_back({i, uint32_t(t)});
      if (j != i) entries.push_back({j, uint32_t(t)});
      if (k != i && k != j) entries.push_back({k, uint32_t(t)});
    }
    by_guide_ = group(guides_.size(), entries);
  }

  // Prints the debug line of a list, then fails at its first observation whose record
  // cannot be built, with the stage's messages.
  void emit(const StageMessages& stage, std::span<const uint32_t> list) {
    if (m_.debug) {
      std::vector<std::string_view> keys;
      keys.reserve(list.size());
      for (uint32_t t : list) keys.push_back(m_.hash_td.key(t));
      std::string line = stage.label;
      append_quoted_list(line, keys);
      line += '\n';
      print(line);
    }
    if (all_ok_) return;
    for (uint32_t t : list)
      if (outcome_[t] != kOk) fail_record(stage, t);
  }

  [[noreturn]] void fail_record(const StageMessages& stage, uint32_t t) {
    switch (outcome_[t]) {
      case kSplit: panic(stage.split);
      case kGuideMap: panic("Failed to map guide to gene");
      case kSUtil: panic("Error find_s_key in utility");
      case kSNone: panic(stage.s_none);
      case kRUtil: panic("Error find_r_key in utility");
      case kRNone: panic(stage.r_none);
      default: break;
    }
    auto [i, j, k, l] = parts_[t];
    for (uint32_t guide : {i, j, k}) {
      std::string y_key = join_key({genes_.name(guide_gene_[guide]), samples_.name(l)});
      if (m_.hash_y.find(y_key) == kNone)
        panic("missing value: hash_y holds no key \"" + y_key + "\" (needed by tau key \"" +
              std::string(m_.hash_td.key(t)) + "\")");
    }
    panic("missing value in the record of tau key \"" + std::string(m_.hash_td.key(t)) + "\"");
  }

  void stage_x() {
    if (m_.verbose) print("Extracting x values.\n");
    Family& x = out_.x;
    uint32_t no_guide = static_cast<uint32_t>(guides_.size());  // the empty list appended at the end
    for (size_t k = 0; k < m_.hash_x.size(); ++k) {
      if (any_malformed_) panic(kStageX.split);  // met while selecting
      uint32_t g = guides_.find(m_.hash_x.key(k));
      emit(kStageX, g == kNone ? std::span<const uint32_t>{} : by_guide_.list(g));
      x.list_of.push_back(g == kNone ? no_guide : g);
      x.target.push_back(narrow(m_.all_x.offset(m_.hash_x.value(k))));
    }
  }

  void stage_y() {
    if (m_.verbose) print("Extracting y values.\n");
    Family& y = out_.y;
    std::vector<uint32_t> list_of_gene(m_.gene_to_guide_map.size(), kNone);
    std::string_view p[3];
    for (size_t k = 0; k < m_.hash_y.size(); ++k) {
      if (split_key(m_.hash_y.key(k), p, 3) != 2) panic("Error collect_all_y_keys.");
      uint32_t e = m_.gene_to_guide_map.find(p[0]);
      if (e == kNone) panic("Failed to map gene to guides");
      const Strings& guides = m_.gene_to_guide_map.value(e);
      if (!guides.empty() && any_malformed_) panic(kStageY.split);
      if (list_of_gene[e] == kNone) {
        // Every y key of a gene gets the same list: one entry per guide occurrence.
        for (const std::string& guide : guides) {
          uint32_t g = guides_.find(guide);
          if (g == kNone) continue;
          auto from = by_guide_.list(g);
          y.lists.items.insert(y.lists.items.end(), from.begin(), from.end());
        }
        y.lists.close_list();
        list_of_gene[e] = static_cast<uint32_t>(y.lists.count() - 1);
      }
      y.list_of.push_back(list_of_gene[e]);
      emit(kStageY, y.list(k));
      y.target.push_back(narrow(m_.all_y.offset(m_.hash_y.value(k))));
    }
  }

  // Appends to lists the union of the sets' lists (each ascending), ascending, each item once.
  static void merge_into(Lists& lists, const Lists& sets, const IdIndex& index, std::span<const IdKey> keys) {
    auto& items = lists.items;
    size_t begin = items.size();
    for (size_t q = 0; q < keys.size(); ++q) {
      IdKey key = keys[q];
      if (std::find(keys.begin(), keys.begin() + q, key) != keys.begin() + q) continue;
      uint32_t id = index.find(key);
      if (id == kNone) continue;
      auto from = sets.list(id);
      size_t middle = items.size();
      items.insert(items.end(), from.begin(), from.end());
      std::inplace_merge(items.begin() + begin, items.begin() + middle, items.end());
    }
    items.erase(std::unique(items.begin() + begin, items.end()), items.end());
    lists.close_list();
  }

  // Keys of every non-empty subset of the distinct ids in v (at most seven).
  // Only sets of a size some observation has (bit n of sizes) can hold observations.
  // (Ids that repeat give repeated subsets; merging removes what they add twice.)
  static size_t subset_keys(std::array<uint32_t, 3> v, size_t n, uint32_t extra, IdKey* out, unsigned sizes) {
    size_t count = 0;
    for (unsigned mask = 1; mask < (1u << n); ++mask) {
      uint32_t s[3] = {kNone, kNone, kNone};
      size_t c = 0;
      for (size_t b = 0; b < n; ++b)
        if (mask & (1u << b)) s[c++] = v[b];
      IdKey key = set_key(s[0], s[1], s[2], extra);
      if (sizes & (1u << set_size(key))) out[count++] = key;
    }
    return count;
  }

  void stage_r() {
    if (m_.verbose) print("Extracting r values.\n");
    // Tau keys by the set of their guides: r key {a, b, c} selects the sets inside it.
    IdIndex set_index;
    unsigned sizes = 0;  // bit n: some observation has n distinct guides
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    if (!m_.hash_r.empty() && !any_malformed_) {
      entries.reserve(parts_.size());
      IdKey previous{kNone, kNone};
      uint32_t id = kNone;
      for (size_t t = 0; t < parts_.size(); ++t) {
        auto [i, j, k, l] = parts_[t];
        IdKey key = set_key(i, j, k);
        if (!(key == previous)) {
          id = set_index.insert(key, static_cast<uint32_t>(set_index.size())), previous = key;
          sizes |= 1u << set_size(key);
        }
        entries.push_back({id, uint32_t(t)});
      }
    }
    Lists sets = group(set_index.size(), entries);
    Family& r = out_.r;
    for (size_t k = 0; k < m_.hash_r.size(); ++k) {
      if (r_search_->malformed(k)) panic("Error collect_all_r_keys");
      if (any_malformed_) panic("Error collect_all_r_keys");
      std::array<uint32_t, 3> ids;
      size_t n = 0;
      for (uint32_t g : r_search_->parts(k))
        if (g != kNone) ids[n++] = g;
      IdKey keys[7];
      merge_into(r.lists, sets, set_index, {keys, subset_keys(ids, n, 0, keys, sizes)});
      r.list_of.push_back(static_cast<uint32_t>(k));
      emit(kStageR, r.list(k));
      r.target.push_back(narrow(m_.all_r.offset(m_.hash_r.value(k))));
    }
  }

  void stage_s() {
    if (m_.verbose) print("Extracting s values.\n");
    // Tau keys by sample and by the genes whose guide lists hold their guides: s key
    // G1_G2_G3_L selects the gene sets inside {G1, G2, G3} for sample L.
    IdIndex set_index;
    unsigned sizes = 0;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    if (!m_.hash_s.empty() && !any_malformed_) {
      Lists owners = owners_of_guides();
      std::vector<IdKey> combos;
      entries.reserve(parts_.size());
      for (size_t t = 0; t < parts_.size(); ++t) {
        auto [i, j, k, l] = parts_[t];
        combos.clear();
        for (uint32_t a : owners.list(i))
          for (uint32_t b : owners.list(j))
            for (uint32_t c : owners.list(k)) combos.push_back(set_key(a, b, c, l));
        if (combos.size() > 1) {
          std::sort(combos.begin(), combos.end(),
                    [](IdKey u, IdKey v) { return u.a != v.a ? u.a < v.a : u.b < v.b; });
          combos.erase(std::unique(combos.begin(), combos.end()), combos.end());
        }
        for (IdKey key : combos) {
          entries.push_back({set_index.insert(key, static_cast<uint32_t>(set_index.size())), uint32_t(t)});
          sizes |= 1u << set_size(key);
        }
      }
    }
    Lists sets = group(set_index.size(), entries);
    Family& s = out_.s;
    std::string_view p[5];
    for (size_t k = 0; k < m_.hash_s.size(); ++k) {
      if (split_key(m_.hash_s.key(k), p, 5) != 4) panic("Error collect_all_s_keys");
      std::array<uint32_t, 3> genes;
      for (int q = 0; q < 3; ++q) {
        genes[q] = m_.gene_to_guide_map.find(p[q]);
        if (genes[q] == kNone) panic("Failed to map gene to guides");
      }
      if (any_malformed_) panic("Error collect_all_s_keys");
      uint32_t sample = samples_.find(p[3]);
      IdKey keys[7];
      size_t n = sample == kNone ? 0 : subset_keys(genes, 3, sample, keys, sizes);
      merge_into(s.lists, sets, set_index, {keys, n});
      s.list_of.push_back(static_cast<uint32_t>(k));
      emit(kStageS, s.list(k));
      s.target.push_back(narrow(m_.all_s.offset(m_.hash_s.value(k))));
    }
  }

  // For every guide, the genes (positions in gene_to_guide_map) whose lists hold it.
  Lists owners_of_guides() const {
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    for (uint32_t e = 0; e < m_.gene_to_guide_map.size(); ++e)
      for (const std::string& guide : m_.gene_to_guide_map.value(e))
        if (uint32_t g = guides_.find(guide); g != kNone) entries.push_back({g, e});
    Lists owners = group(guides_.size(), entries);
    Lists distinct;  // a gene that lists a guide twice owns it once
    for (size_t g = 0; g < owners.count(); ++g) {
      auto list = owners.list(g);
      std::unique_copy(list.begin(), list.end(), std::back_inserter(distinct.items));
      distinct.close_list();
    }
    return distinct;
  }

  void stage_tau() {
    if (m_.verbose) print("Extracting tau values.\n");
    for (uint32_t t = 0; t < parts_.size(); ++t) emit(kStageTau, {&t, 1});
  }

  void stage_mae() {
    if (m_.verbose) print("Extracting mae values.\n");
    std::vector<uint32_t> all(parts_.size());
    for (uint32_t t = 0; t < all.size(); ++t) all[t] = t;
    emit(kStageMae, all);
  }

  void find_shared_tau_positions() {
    std::vector<bool> seen(m_.all_tau.data.size());
    for (const Record& rec : out_.records) {
      uint32_t at = rec.at[kT];
      if (at >= kOutside) continue;
      if (seen[at]) {
        out_.tau_positions_unique = false;
        return;
      }
      seen[at] = true;
    }
  }

  const CAVI& m_;
  Lookup out_;
  Interner guides_, samples_, genes_;
  std::vector<std::array<uint32_t, 4>> parts_;  // guide ids i, j, k and sample id l
  std::vector<uint8_t> outcome_;
  bool any_malformed_ = false, all_ok_ = true;
  std::vector<uint32_t> guide_gene_, guide_x_;
  Lists by_guide_;
  std::optional<RKeySearch> r_search_;
};

}  // namespace

void build_lookup(CAVI& model) { model.lookup = std::make_unique<Lookup>(Builder(model).run()); }

}  // namespace cavi
