#ifndef KIVO_FUZZ_FUZZCHECK_H_
#define KIVO_FUZZ_FUZZCHECK_H_

#include <cstdio>
#include <cstdlib>

namespace KivoFuzz {

// Stops the run with a finding when a target's property does not hold;
// libFuzzer keeps the input that caused it.
inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace KivoFuzz

#endif  // KIVO_FUZZ_FUZZCHECK_H_
