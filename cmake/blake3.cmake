# BLAKE3's official C implementation, as Debian ships it inside its Rust crate, built as a static
# library with every x86-64 SIMD path; blake3_dispatch.c picks one at run time.
file(GLOB BLAKE3_DIR LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(GET BLAKE3_DIR -1 BLAKE3_DIR)
if(NOT EXISTS ${BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found (librust-blake3-dev)")
endif()
set(BLAKE3_COMMON_SOURCES
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S)
add_library(blake3 STATIC ${BLAKE3_COMMON_SOURCES} ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

# For benchmarks only: the same code without its AVX-512 path, so that a machine with AVX-512 can
# also give the figures of one that has AVX2 at most. Its objects go into the program itself, so
# they define every BLAKE3 symbol before the linker looks into the library above, and nothing of
# that library is taken (a clash would fail the link, never mix the two silently).
add_library(blake3_no_avx512 OBJECT ${BLAKE3_COMMON_SOURCES})
target_compile_definitions(blake3_no_avx512 PRIVATE BLAKE3_NO_AVX512)
target_include_directories(blake3_no_avx512 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(blake3_no_avx512 PROPERTIES POSITION_INDEPENDENT_CODE ON)
