// Prints the machine line every benchmark prints beside its figures (CPU model, cores and the SIMD
// code BLAKE3 runs on it), for the benchmarks that are not C++ programs of their own.
#include "bench/bench_tree.h"

int main() {
  bench_tree::print_machine();
}
