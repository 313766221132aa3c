/*
 * Reports a volume's space in bytes from statvfs, as block counts times the fragment size.
 */
#include "platform/volume.h"

#include <sys/statvfs.h>

#include <limits>

namespace platform {

namespace {
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  // A product too large for 64 bits is clamped to the maximum rather than wrapping to a small
  // number.
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}
}  // namespace

base::Result<VolumeSpace> volume_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::fail(base::last_os_error());
  VolumeSpace v;
  v.cluster = st.f_frsize;
  v.free = saturating_mul(st.f_bfree, st.f_frsize);
  v.available = saturating_mul(st.f_bavail, st.f_frsize);
  v.total = saturating_mul(st.f_blocks, st.f_frsize);
  return v;
}

}  // namespace platform
