// A second yardstick beside Debian's b3sum: the same job (each file mapped into memory and hashed in
// one call on one thread, as `b3sum --num-threads 1` does) with the BLAKE3 C code this project
// builds. Debian's b3sum is Rust and always takes the widest SIMD code of the CPU; this one takes
// whatever the library it is linked with allows, so it also stands in for b3sum on a machine
// without AVX-512 (the benchmarks' no-AVX-512 builds link it that way).
//
//   b3sum_c FILE...    prints "<digest>  <file>" per file, as b3sum does
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <blake3.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::fprintf(stderr, "b3sum_c: %s: %s\n", argv[i], std::strerror(errno));
      return 1;
    }
    blake3_hasher h;
    blake3_hasher_init(&h);
    if (st.st_size > 0) {
      const std::size_t n = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map == MAP_FAILED) {
        std::fprintf(stderr, "b3sum_c: %s: %s\n", argv[i], std::strerror(errno));
        return 1;
      }
      blake3_hasher_update(&h, map, n);
      ::munmap(map, n);
    }
    ::close(fd);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    for (const std::uint8_t b : out) std::printf("%02x", b);
    std::printf("  %s\n", argv[i]);
  }
  return 0;
}
