// The failure of a keyed read, reported with the tag, the tau key and the array.
#include "cavi/terms.hpp"

#include <string>

#include "cavi/keys.hpp"
#include "runtime/panic.hpp"

namespace cavi {

using runtime::panic;

namespace {
// Turns a failed keyed read into a panic message. fail_read walks the reads in their given order
// and reports the first whose offset in the record is a sentinel. These labels are indexed by
// Field, so they must follow its enumerator order.
const char* const kTags[kFieldCount] = {"t", "gi", "hj", "fk", "gl", "hl", "fl", "r", "s"};
}

void fail_read(const CAVI& model, uint32_t record, std::span<const Read> reads) {
  const Record& rec = model.lookup->records[record];
  std::string tau_key(model.hash_td.key(record));
  for (const Read& read : reads) {
    uint32_t at = rec.at[read.field];
    if (at == kMissingKey) {
      // The four parts of the tau key line up with the fields from kGi on: kGi takes parts[0], and
      // field kGi + 3 takes parts[3].
      std::string_view parts[4];
      split_key(tau_key, parts, 4);
      panic("missing value: hash_x holds no key \"" + std::string(parts[read.field - kGi]) + "\" (tag \"" +
            kTags[read.field] + "\" of tau key \"" + tau_key + "\")");
    }
    if (at == kOutside)
      panic(std::string("missing value: the position of tag \"") + kTags[read.field] + "\" of tau key \"" + tau_key +
            "\" lies outside " + read.array);
  }
  panic("missing value in the record of tau key \"" + tau_key + "\"");
}

}  // namespace cavi
