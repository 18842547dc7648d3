// The core's entry points: one inference run from converted arguments to fitted arrays.
#pragma once
#include "cavi/model.hpp"

namespace cavi {

// Called by the core between passes and between keys of a pass, on the calling thread;
// it may throw to end the run (the boundary uses it for Ctrl-C).
struct Hooks {
  void (*check_interrupt)(void* context) = nullptr;
  void* context = nullptr;
  void operator()() const {
    if (check_interrupt) check_interrupt(context);
  }
};

// Builds the lookup, then iterates the passes until a stop rule fires or the budget is spent.
void start_CAVI(CAVI& model, const Hooks& hooks);

// Builds the record, runs it, and hands back the history and the eleven fitted arrays.
Result start_inference(Arguments&& args, const Hooks& hooks);

}  // namespace cavi
