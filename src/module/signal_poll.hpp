// The host's signal handlers, run from inside long native loops.
#pragma once

#include "module/prelude.hpp"

namespace corvane {

// Lets the host's signal handlers run during long native loops, every few thousand steps, so
// Ctrl-C ends a call within a fraction of a second; what a handler raises ends the loop.
class SignalPoll {
 public:
  void step() {
    if (++count_ == kEvery) {
      count_ = 0;
      now();
    }
  }

  static void now() {
    if (PyErr_CheckSignals() < 0) throw_python_error();
  }

 private:
  static constexpr unsigned kEvery = 4096;
  unsigned count_ = 0;
};

}  // namespace corvane
