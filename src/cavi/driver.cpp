// The iteration loop: passes in their fixed order, progress lines and the two stop rules.
#include "cavi/driver.hpp"

#include <cmath>
#include <string>

#include "runtime/console.hpp"
#include "cavi/family_pass.hpp"
#include "cavi/lookup.hpp"
#include "runtime/panic.hpp"

namespace cavi {

using runtime::format_real;
using runtime::panic;
using runtime::print;

namespace {
// The newest two values of the history, which both stop rules compare.
void last_two(const Reals& history, double& newest, double& previous) {
  if (history.size() < 2)
    panic("index out of range: the error history holds " + std::to_string(history.size()) +
          " value(s), and the stop rules compare the last two (pass at least one initial MAE value)");
  newest = history[history.size() - 1];
  previous = history[history.size() - 2];
}
}  // namespace

void start_CAVI(CAVI& m, const Hooks& hooks) {
  build_lookup(m);
  Passes passes(m, hooks);
  // Counted in 64 bits, so that a budget of 4294967295 still ends the run.
  for (uint64_t counter = 0; counter <= m.MAX_ITERATIONS;) {
    passes.iterate();
    ++counter;
    if (m.verbose) {
      print("Iteration " + std::to_string(counter) + " complete.\n");
      print("MAE at " + format_real(m.MAE.back()) + ".\n");
    }
    double newest, previous;
    if (!m.force) {
      last_two(m.MAE, newest, previous);
      if (newest > previous) {
        print("Breaking CAVI: MAE increased with step. \n Init model with force=True if you want to keep going.\n");
        return;
      }
    }
    last_two(m.MAE, newest, previous);
    if (m.MAE_THRESHOLD >= std::fabs(newest - previous)) {
      print("Breaking CAVI: MAE_THRESHOLD reached.\n");
      return;
    }
  }
}

Result start_inference(Arguments&& args, const Hooks& hooks) {
  auto model = make_cavi(std::move(args));
  start_CAVI(*model, hooks);
  return take_result(*model);
}

}  // namespace cavi
