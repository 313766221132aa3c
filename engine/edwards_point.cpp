/*
 * Decides whether a key's y coordinate has a matching x by computing a Legendre symbol with
 * Euler's criterion modulo p = 2^255 - 19. Field values are four little-endian 64-bit limbs. fold,
 * fe_add and fe_mul keep every result below 2^256 but not necessarily below p, so only the final
 * power goes through fe_canonical before it is compared.
 */
#include "engine/edwards_point.h"

#include <array>

namespace engine {

namespace {

// Holds a full 64x64-bit product plus two 64-bit addends without overflow; __extension__ keeps
// pedantic builds quiet about the non-standard type.
__extension__ typedef unsigned __int128 u128;

// Arithmetic modulo p = 2^255 - 19 on four 64-bit limbs, only as far as deciding whether a key's y
// has an x. Variable time is fine: the key is public.
struct Fe {
  std::array<std::uint64_t, 4> v{};
};

// Adds `carry` * 2^256 back in as carry * 38, since 2^256 = 38 (mod p).
Fe fold(std::array<std::uint64_t, 4> limbs, std::uint64_t carry) {
  // At most two passes: limbs of all ones with carry 1 wrap to {37,0,0,0} with carry 1, and the
  // second pass gives 75 with no carry.
  while (carry) {
    u128 t = static_cast<u128>(limbs[0]) + static_cast<u128>(carry) * 38;
    limbs[0] = static_cast<std::uint64_t>(t);
    std::uint64_t c = static_cast<std::uint64_t>(t >> 64);
    for (int i = 1; i < 4 && c; ++i) {
      t = static_cast<u128>(limbs[i]) + c;
      limbs[i] = static_cast<std::uint64_t>(t);
      c = static_cast<std::uint64_t>(t >> 64);
    }
    carry = c;
  }
  return Fe{limbs};
}

Fe fe_add(const Fe& a, const Fe& b) {
  std::array<std::uint64_t, 4> r{};
  std::uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    u128 t = static_cast<u128>(a.v[i]) + b.v[i] + c;
    r[i] = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
  }
  return fold(r, c);
}

Fe fe_mul(const Fe& a, const Fe& b) {
  std::array<std::uint64_t, 8> w{};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t c = 0;
    for (int j = 0; j < 4; ++j) {
      u128 t = static_cast<u128>(a.v[i]) * b.v[j] + w[i + j] + c;
      w[i + j] = static_cast<std::uint64_t>(t);
      c = static_cast<std::uint64_t>(t >> 64);
    }
    w[i + 4] = c;
  }
  std::array<std::uint64_t, 4> r{};
  std::uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    // The high half times 2^256 is folded in as times 38. (2^64-1)*38 plus two 64-bit values still
    // fits in 128 bits.
    u128 t = static_cast<u128>(w[i + 4]) * 38 + w[i] + c;
    r[i] = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
  }
  return fold(r, c);
}

constexpr Fe P{{0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull}};

bool fe_less(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i)
    if (a.v[i] != b.v[i]) return a.v[i] < b.v[i];
  return false;
}

Fe fe_canonical(Fe a) {
  // Values below 2^256 = 2p + 38 need at most two subtractions of p.
  while (!fe_less(a, P)) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      u128 t = static_cast<u128>(a.v[i]) - P.v[i] - borrow;
      a.v[i] = static_cast<std::uint64_t>(t);
      borrow = static_cast<std::uint64_t>(t >> 64) ? 1 : 0;
    }
  }
  return a;
}

Fe fe_pow(const Fe& base, const Fe& exp) {
  Fe r{{1, 0, 0, 0}};
  // Square-and-multiply over all 256 exponent bits, most significant first.
  for (int i = 255; i >= 0; --i) {
    r = fe_mul(r, r);
    if ((exp.v[i / 64] >> (i % 64)) & 1) r = fe_mul(r, base);
  }
  return r;
}

}  // namespace

// An x exists exactly when (y^2 - 1) / (d y^2 + 1) is a square; d y^2 + 1 is never 0, so that is
// the Legendre symbol of (y^2 - 1)(d y^2 + 1).
bool decompresses_to_point(const std::uint8_t key[32]) {
  Fe y;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t limb = 0;
    // Bytes are little-endian within each limb.
    for (int b = 7; b >= 0; --b) limb = (limb << 8) | key[i * 8 + b];
    y.v[i] = limb;
  }
  // Clears the top bit, which carries x's sign. A y at or above p is simply reduced by the
  // arithmetic.
  y.v[3] &= 0x7FFFFFFFFFFFFFFFull;
  constexpr Fe D{
      {0x75eb4dca135978a3ull, 0x00700a4d4141d8abull, 0x8cc740797779e898ull, 0x52036cee2b6ffe73ull}};
  constexpr Fe MINUS_ONE{
      {0xFFFFFFFFFFFFFFECull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull}};
  constexpr Fe ONE{{1, 0, 0, 0}};
  constexpr Fe HALF_P_MINUS_ONE{
      {0xFFFFFFFFFFFFFFF6ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x3FFFFFFFFFFFFFFFull}};
  const Fe y2 = fe_mul(y, y);
  // Adding p - 1 subtracts 1 without any negative intermediate.
  const Fe u = fe_add(y2, MINUS_ONE);
  const Fe v = fe_add(fe_mul(D, y2), ONE);
  const Fe chi = fe_canonical(fe_pow(fe_mul(u, v), HALF_P_MINUS_ONE));
  const Fe zero{};
  // The result is 1 for a nonzero square and 0 when u is 0, that is y = ±1 and x = 0. Otherwise it
  // is p - 1.
  return chi.v == ONE.v || chi.v == zero.v;
}

}  // namespace engine
