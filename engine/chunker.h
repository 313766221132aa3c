#pragma once
// Content-defined chunking: FastCDC (2020 variant), normalised chunking at level 1, the cut-point search
// taking two bytes per step. Local pieces only match a feed's chunks when they are cut with exactly the
// feed builder's parameters and gear table, so `CHUNK_PARAMS` is the one set the engine uses; other
// sizes exist for the published reference vectors.
//
// Thread rules: `chunker_params`, `cut_point` and `cut_buffer` are pure and may run on any thread at
// once. A `Chunker` is used by one thread at a time (it may be moved to another thread between calls);
// a job that cuts on several threads gives each thread its own `Chunker`.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace engine {

struct ChunkerParams {
  std::size_t min_size = 0;
  std::size_t avg_size = 0;
  std::size_t max_size = 0;
  std::uint64_t mask_s = 0;  // used while the piece is shorter than avg_size
  std::uint64_t mask_l = 0;  // used from avg_size on
};

// 1 MiB / 4 MiB / 16 MiB, the masks FastCDC 2020 derives for an average of 2^22 at level 1.
inline constexpr ChunkerParams CHUNK_PARAMS{
    .min_size = 1u << 20,
    .avg_size = 4u << 20,
    .max_size = 16u << 20,
    .mask_s = 0x0000d93777537000,
    .mask_l = 0x0000d91767537000,
};

// Bytes asked of the file per read call.
inline constexpr std::size_t CHUNK_READ_SIZE = 1u << 20;

// Parameters for other sizes, masks derived from the average as FastCDC 2020 does at level 1.
// Fails unless 64 <= min <= avg <= max and avg is a power of two from 2^6 to 2^24.
base::Result<ChunkerParams> chunker_params(std::size_t min_size, std::size_t avg_size, std::size_t max_size);

// The gear table (entry b: the first 8 bytes, big-endian, of MD5 over 64 bytes of value b).
const std::array<std::uint64_t, 256>& gear_table();

// Length of the first piece of `rest`, which must be everything that is left of the input (the last
// piece is cut where the input ends). 0 only for an empty `rest`.
std::size_t cut_point(std::span<const std::uint8_t> rest, const ChunkerParams& params);

// A position where the gear hash, as it stands at that byte, meets the weaker mask (mask_l), and
// whether it meets the stronger one (mask_s) too. Every cut but one at the maximum size or at the
// end of the input is such a position.
struct GearHit {
  std::uint64_t at = 0;
  bool strong = false;
  bool operator==(const GearHit&) const = default;
};

// The masked bits of the gear hash depend on the last GEAR_WINDOW bytes only, so from that many
// bytes into a piece's search on, the hash that search computes equals one computed from anywhere
// earlier; that is what lets any thread find the hits of any part of a file.
inline constexpr std::size_t GEAR_WINDOW = 64 - std::countl_zero(CHUNK_PARAMS.mask_s | CHUNK_PARAMS.mask_l);

// The gear hash after `bytes`, starting from 0 (give it the GEAR_WINDOW bytes before a range).
std::uint64_t gear_warm(std::span<const std::uint8_t> bytes);

// Appends to `hits`, in order, the hits of CHUNK_PARAMS's masks at the positions of `bytes`, given
// `hash`, the gear hash just before its first byte (from `gear_warm`); `base` is the position of
// that first byte. Runs four parts of the range at once, each warmed up on the bytes before it,
// since one part alone is a chain of dependent steps that leaves most of a core idle.
void gear_hits(std::span<const std::uint8_t> bytes, std::uint64_t hash, std::uint64_t base,
               std::vector<GearHit>& hits);

struct PieceRange {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  bool operator==(const PieceRange&) const = default;
};

// Every piece of an input held in memory; gives the same cuts as a `Chunker` over the same bytes.
std::vector<PieceRange> cut_buffer(std::span<const std::uint8_t> input, const ChunkerParams& params);

struct Piece {
  std::uint64_t offset = 0;             // sum of the lengths of the pieces before it
  std::span<const std::uint8_t> bytes;  // valid until the next call on the chunker
};

// Cuts files read through a file descriptor. The window (max_size bytes) is allocated and zero-filled
// once, when the chunker is made, and reused for every file, since first touches of fresh memory cost
// far more than the cutting; make one per job (per thread), not one per file.
//
// Pieces come in file order without gaps or overlap; every piece but the last is at least min_size
// and at most max_size bytes; an empty file yields none. The cuts depend only on the bytes, never on
// how the reads happened to return them.
class Chunker {
 public:
  explicit Chunker(const ChunkerParams& params = CHUNK_PARAMS);
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;
  Chunker(Chunker&&) noexcept = default;
  Chunker& operator=(Chunker&&) noexcept = default;

  // Starts on a new file: `fd` is read from its current position to its end in reads of at most
  // CHUNK_READ_SIZE bytes. The descriptor stays the caller's; it must stay open until the last
  // `next` for it, and it is never closed or repositioned here.
  void start(int fd);

  // The next piece, nothing at the end of the file, or the operating-system error of a failed read,
  // which ends the file's sequence (call `start` again before reusing the chunker).
  base::Result<std::optional<Piece>> next();

  const ChunkerParams& params() const { return params_; }

 private:
  ChunkerParams params_;
  std::unique_ptr<std::uint8_t[]> window_;
  int fd_ = -1;
  bool eof_ = true;
  std::size_t filled_ = 0;      // bytes of the window holding file data, from the current piece's start
  std::size_t handed_out_ = 0;  // length of the piece last returned, dropped at the next call
  std::uint64_t offset_ = 0;    // file offset of window_[0]
};

}  // namespace engine
