#include "engine/file_hasher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/content_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace content_fixture;
using engine::FileHasher;
using testing_support::TempDir;

constexpr std::size_t MiB = 1u << 20;

struct Hashed {
  FileHasher::Outcome outcome;
  std::vector<engine::Chunk> pieces;  // hash and size; `offsets` holds where each began
  std::vector<std::uint64_t> offsets;
};

Hashed hash_path(FileHasher& hasher, const fs::path& p, std::size_t stop_after = SIZE_MAX,
                 std::uint64_t expected_size = UINT64_MAX) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << p;
  Hashed h;
  h.outcome = hasher.hash_file(
      fd,
      [&](std::uint64_t offset, std::size_t length, const std::string& hash) {
        h.offsets.push_back(offset);
        h.pieces.push_back(engine::Chunk{hash, length, 0});
        return h.pieces.size() < stop_after;
      },
      expected_size);
  if (h.outcome.kind != FileHasher::Outcome::Kind::Done) hasher.stop();  // before the close
  ::close(fd);
  return h;
}

TEST(FileHasher, PiecesAndDigestMatchTheChunkerAndB3sumFileAfterFile) {
  // One hasher for files of every shape in turn, as a scan uses it: its ring and notes carry over
  // from file to file, and files longer than the ring wrap round it.
  TempDir tmp;
  const std::size_t min = engine::CHUNK_PARAMS.min_size;
  const std::vector<Content> files = {
      {"empty", ""},
      {"one", random_bytes(1, 1)},
      {"below-min", random_bytes(min - 1, 2)},
      {"min", random_bytes(min, 8)},
      {"min-plus-one", random_bytes(min + 1, 9)},
      {"odd", random_bytes(min + 4097, 3)},
      {"block-edge", random_bytes(8 * MiB, 4)},
      {"long", random_bytes(150 * MiB + 7, 5)},
      {"one-again", random_bytes(3, 6)},
  };
  // Each file is hashed twice: through the threads, and with its size given, which reads a file
  // no longer than the smallest piece on the calling thread (the first files here) and must not
  // change anything for the others, nor for a file whose size was given too small.
  FileHasher hasher;
  for (const Content& c : files) {
    const fs::path p = tmp / c.path;
    testing_support::write_file(p, c.bytes);
  }
  for (const std::uint64_t hint : {std::uint64_t{0}, std::uint64_t{1}, UINT64_MAX})
    for (const Content& c : files) {
      SCOPED_TRACE(c.path + " hint " + std::to_string(hint));
      const fs::path p = tmp / c.path;
      const Hashed h = hash_path(hasher, p, SIZE_MAX, hint == 1 ? c.bytes.size() : hint);
      ASSERT_EQ(h.outcome.kind, FileHasher::Outcome::Kind::Done);
      const auto b3 = testing_support::run({"b3sum", "--no-names", p.string()});
      ASSERT_EQ(b3.exit_code, 0) << b3.err;
      EXPECT_EQ(h.outcome.digest, b3.out.substr(0, 64));
      const engine::FileEntry want = entry_for(c.path, c.bytes);
      ASSERT_EQ(h.pieces.size(), want.chunks.size());
      std::uint64_t at = 0;
      for (std::size_t i = 0; i < want.chunks.size(); ++i) {
        EXPECT_EQ(h.offsets[i], at);
        EXPECT_EQ(h.pieces[i].size, want.chunks[i].size);
        EXPECT_EQ(h.pieces[i].hash, want.chunks[i].hash);
        at += want.chunks[i].size;
      }
    }
}

// The gear hash at `p` over the bytes from `first` on (at most the last 64): the chunker's, in a
// piece whose smallest size ends at `first`.
std::uint64_t hash_at(const std::string& bytes, std::size_t first, std::size_t p) {
  const auto& gear = engine::gear_table();
  std::uint64_t h = 0;
  for (std::size_t k = std::max(first, p >= 63 ? p - 63 : 0); k <= p; ++k)
    h = (h << 1) + gear[static_cast<std::uint8_t>(bytes[k])];
  return h;
}

// Sets the bytes that end at `p` so that the hash at `p` over the bytes from `first` on meets `meet`
// and, unless `miss` is 0, does not meet `miss`: the last three bytes, and the one before them when
// these alone cannot.
void plant(std::string& bytes, std::size_t first, std::size_t p, std::uint64_t meet, std::uint64_t miss) {
  const auto& gear = engine::gear_table();
  ASSERT_GE(p, first + 3);
  for (unsigned w = 0; w < 256; ++w) {
    bytes[p - 3] = static_cast<char>(w);
    const std::uint64_t before = hash_at(bytes, first, p - 3);
    for (unsigned x = 0; x < 256; ++x)
      for (unsigned y = 0; y < 256; ++y) {
        const std::uint64_t xy = (before << 3) + (gear[x] << 2) + (gear[y] << 1);
        for (unsigned z = 0; z < 256; ++z) {
          const std::uint64_t h = xy + gear[z];
          if ((h & meet) != 0 || (miss != 0 && (h & miss) == 0)) continue;
          bytes[p - 2] = static_cast<char>(x);
          bytes[p - 1] = static_cast<char>(y);
          bytes[p] = static_cast<char>(z);
          return;
        }
      }
  }
  FAIL() << "no bytes make a hit at " << p;
}

TEST(GearHits, FindWhatOneByteAtATimeFindsAcrossTheirParts) {
  // The range runs as four parts, each warmed up on the bytes before it, and the last runs on to
  // the end: hits planted at the parts' first and last positions and at the range's ends, strong
  // and weak, in ranges just too short to split, just long enough, and of odd lengths.
  const std::uint64_t strong = engine::CHUNK_PARAMS.mask_s, weak = engine::CHUNK_PARAMS.mask_l;
  const std::size_t lead = engine::GEAR_WINDOW;
  for (const std::size_t n : {std::size_t{200}, 16 * lead - 1, 16 * lead, 16 * lead + 3, std::size_t{131072},
                              std::size_t{131072 - 333}, MiB + 5}) {
    SCOPED_TRACE(n);
    std::string bytes(lead + n, '\0');
    const std::size_t part = n >= 16 * lead ? n / 4 : n;
    std::vector<std::size_t> planted;
    for (const std::size_t at :
         {std::size_t{3}, part - 1, part, 2 * part + 1, 3 * part - 1, 3 * part, n - 1}) {
      if (at >= n || (!planted.empty() && at < planted.back() + 64)) continue;
      plant(bytes, 0, lead + at, planted.size() % 2 == 0 ? strong : weak,
            planted.size() % 2 == 0 ? 0 : strong);
      planted.push_back(at);
    }
    std::vector<engine::GearHit> want;
    const auto& gear = engine::gear_table();
    std::uint64_t h = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      h = (h << 1) + gear[static_cast<std::uint8_t>(bytes[k])];
      if (k >= lead && (h & weak) == 0) want.push_back({k - lead + 1000, (h & strong) == 0});
    }
    std::vector<engine::GearHit> got = {{7, true}};  // hits are added after what is there
    const auto all = bytes_of(bytes);
    engine::gear_hits(all.subspan(lead), engine::gear_warm(all.first(lead)), 1000, got);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), (engine::GearHit{7, true}));
    EXPECT_EQ(std::vector<engine::GearHit>(got.begin() + 1, got.end()), want);
    for (const std::size_t at : planted)
      EXPECT_TRUE(std::any_of(want.begin(), want.end(), [&](const engine::GearHit& g) {
        return g.at == at + 1000;
      })) << at;
  }
}

TEST(FileHasher, CutsFallWhereTheChunkerCutsAtEveryEdgeOfTheHashersWork) {
  // Zeros never meet a mask, so the only cuts of this file are the ones planted: right after the
  // smallest size, where the search stops hashing for itself and reads the workers' notes, on and
  // beside the boundaries of reads and of the workers' shares, after hits in the part no search
  // looks at and weak hits before the average size, at the largest size, in a run of short pieces
  // each of which skips work already handed out, and a last piece shorter than the smallest.
  const std::size_t min = engine::CHUNK_PARAMS.min_size, avg = engine::CHUNK_PARAMS.avg_size;
  const std::size_t max = engine::CHUNK_PARAMS.max_size;
  const std::uint64_t strong = engine::CHUNK_PARAMS.mask_s, weak = engine::CHUNK_PARAMS.mask_l;
  const std::size_t share = 128u << 10;
  std::string bytes(120 * MiB, '\0');
  std::vector<std::size_t> planned;
  std::size_t start = 0;
  auto cut_at = [&](std::size_t p, std::uint64_t meet = 0, std::uint64_t miss = 0) {
    plant(bytes, start + min, p, meet == 0 ? strong : meet, miss);
    planned.push_back(p);
    start = p;
  };
  auto up_to = [](std::size_t p, std::size_t unit) { return (p + unit - 1) / unit * unit; };
  for (const std::size_t d : {min + 3, min + 47, min + 48, min + 49}) cut_at(start + d);
  cut_at(up_to(start + min + 64, MiB));
  cut_at(up_to(start + min + 64, share) - 1);
  cut_at(up_to(start + min + 64, share) + 1);
  // A strong hit inside the smallest size and weak ones before the average: none of them cuts.
  plant(bytes, start - min / 2, start + min / 2, strong, 0);
  plant(bytes, start + min, start + min + 5000, weak, strong);
  plant(bytes, start + min, start + avg - 1, weak, strong);
  cut_at(start + avg, weak, strong);
  planned.push_back(start + max);  // nothing in reach: the largest piece
  start += max;
  for (std::size_t k = 0; k < 12; ++k) cut_at(start + min + 48 + 7919 * k);
  cut_at(start + min + 3 * share + 333);
  const std::size_t end = start + min - 1;
  bytes.resize(end);
  planned.push_back(end);
  ASSERT_FALSE(testing::Test::HasFailure());

  // The plan holds for the chunker itself.
  std::vector<std::size_t> reference;
  for (const engine::PieceRange& r : engine::cut_buffer(bytes_of(bytes), engine::CHUNK_PARAMS))
    reference.push_back(r.offset + r.length);
  ASSERT_EQ(reference, planned);

  TempDir tmp;
  const fs::path p = tmp / "planted";
  testing_support::write_file(p, bytes);
  FileHasher hasher;
  for (int round = 0; round < 2; ++round) {  // and again with the state the first file left
    const Hashed h = hash_path(hasher, p);
    ASSERT_EQ(h.outcome.kind, FileHasher::Outcome::Kind::Done);
    EXPECT_EQ(h.outcome.digest, engine::blake3_hex(bytes_of(bytes)));
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < h.pieces.size(); ++i) {
      ends.push_back(h.offsets[i] + h.pieces[i].size);
      EXPECT_EQ(h.pieces[i].hash,
                engine::blake3_hex(bytes_of(bytes).subspan(h.offsets[i], h.pieces[i].size)));
    }
    EXPECT_EQ(ends, planned);
  }
}

TEST(FileHasher, EndsEarlyOnTheCallerOrOnAReadError) {
  TempDir tmp;
  const fs::path big = tmp / "big";
  testing_support::write_file(big, random_bytes(30 * MiB, 7));
  {
    FileHasher hasher;
    const Hashed h = hash_path(hasher, big, 1);
    EXPECT_EQ(h.outcome.kind, FileHasher::Outcome::Kind::Stopped);
    EXPECT_EQ(h.pieces.size(), 1u);
  }
  {
    // A folder opens for reading here and fails at the first read.
    FileHasher hasher;
    const Hashed h = hash_path(hasher, tmp.path());
    EXPECT_EQ(h.outcome.kind, FileHasher::Outcome::Kind::ReadError);
    EXPECT_TRUE(h.pieces.empty());
    EXPECT_EQ(h.outcome.error.text(), base::os_error(EISDIR).text());
  }
}

// The threads of this process, by their kernel ids.
std::vector<pid_t> task_ids() {
  std::vector<pid_t> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task"))
    ids.push_back(std::stoi(e.path().filename()));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Where the gear hash's loop lies in this program, from the symbol table: the moments the pauses
// below are aimed at. Everywhere when that cannot be told.
std::uintptr_t gear_from = 0, gear_to = UINTPTR_MAX;

void find_gear_loop() {
  const auto nm =
      testing_support::run({"nm", "-S", "--defined-only", fs::read_symlink("/proc/self/exe").string()});
  for (const std::string& line : testing_support::lines(nm.out)) {
    // address, size, kind, name
    std::istringstream in(line);
    std::string address, size, kind, name;
    if (!(in >> address >> size >> kind >> name) || name.find("6engine9gear_hits") == std::string::npos ||
        name.find('.') != std::string::npos)
      continue;
    gear_from = reinterpret_cast<std::uintptr_t>(&engine::gear_hits);
    gear_to = gear_from + std::stoull(size, nullptr, 16);
    return;
  }
}

std::atomic<bool> pausing{false};
std::atomic<long> pause_ns{0};

void pause_in_gear_loop(int, siginfo_t*, void* context) {
#if defined(__x86_64__)
  const auto pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
  if (pc < gear_from || pc >= gear_to) return;
#else
  (void)context;
#endif
  if (pausing.exchange(true)) return;  // one thread stopped at a time; the others go on
  timespec t{0, pause_ns.load()};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  pausing = false;
}

// Stops one of the given threads now and then for up to 40 ms in the middle of its gear-hash
// loop, as a machine with more work than cores does to any thread, while the others go on.
class Pauser {
 public:
  explicit Pauser(std::vector<pid_t> threads) : threads_(std::move(threads)) {
    find_gear_loop();
    struct sigaction sa {};
    sa.sa_sigaction = pause_in_gear_loop;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR2, &sa, &old_);
    thread_ = std::thread([this] { run(); });
  }
  ~Pauser() {
    quit_ = true;
    thread_.join();
    // A signal still pending is dropped, and a handler still asleep finishes, before the old
    // action comes back.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, nullptr);
    while (pausing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::sigaction(SIGUSR2, &old_, nullptr);
  }

 private:
  void run() {
    std::mt19937 random(12345);
    while (!quit_) {
      if (!pausing) {
        // From about as long as a unit takes to as long as a few files.
        pause_ns = 200'000 + static_cast<long>(random() % 40'000'000);
        ::syscall(SYS_tgkill, ::getpid(), threads_[random() % threads_.size()], SIGUSR2);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }

  std::vector<pid_t> threads_;
  struct sigaction old_ {};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// `n` bytes of a random block of `period` bytes over and over, the block made so that every copy
// of it holds a strong hit: a file that cuts right after every smallest size, each file of another
// period at other places.
std::string hits_every(std::size_t period, std::size_t n, std::uint64_t seed) {
  std::string block = random_bytes(period, seed);
  plant(block, 0, period - 1, engine::CHUNK_PARAMS.mask_s, 0);
  std::string bytes;
  bytes.reserve(n + period);
  while (bytes.size() < n) bytes += block;
  bytes.resize(n);
  return bytes;
}

TEST(FileHasher, CutsStayTheChunkersWhileItsThreadsArePausedAtRandom) {
  // On a busy machine any thread may stop for milliseconds anywhere while the others go on: a
  // worker may still be noting a unit that a cut made needless when the search has long passed
  // it, or when the next file begins. Files that cut at every smallest size leave such units
  // after every piece; between them lie files of random bytes, whose cuts are few and elsewhere.
  TempDir tmp;
  std::vector<Content> files;
  for (std::uint64_t k = 0; k < 8; ++k) {
    const std::size_t n = (8 + 4 * k) * MiB + 4099 * k;
    files.push_back({"f" + std::to_string(k),
                     k % 2 == 1 ? random_bytes(n, 40 + k) : hits_every(4093 + 1000 * k, n, 40 + k)});
  }
  ASSERT_FALSE(testing::Test::HasFailure());
  std::vector<engine::FileEntry> want;
  for (const Content& c : files) {
    testing_support::write_file(tmp / c.path, c.bytes);
    want.push_back(entry_for(c.path, c.bytes));
  }
  const std::vector<pid_t> before = task_ids();
  FileHasher hasher;
  std::vector<pid_t> own;
  for (const pid_t id : task_ids())
    if (!std::binary_search(before.begin(), before.end(), id)) own.push_back(id);
  ASSERT_FALSE(own.empty());
  Pauser pauser(own);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round)
    for (std::size_t k = 0; k < files.size(); ++k) {
      SCOPED_TRACE("round " + std::to_string(round) + " " + files[k].path);
      const Hashed h = hash_path(hasher, tmp / files[k].path);
      ASSERT_EQ(h.outcome.kind, FileHasher::Outcome::Kind::Done);
      EXPECT_EQ(h.outcome.digest, want[k].hash);
      const std::vector<engine::Chunk>& cut = want[k].chunks;
      std::size_t same = 0;
      while (same < h.pieces.size() && same < cut.size() && h.pieces[same].hash == cut[same].hash) ++same;
      ASSERT_EQ(same, cut.size()) << "the pieces differ from the chunker's from piece " << same << " on";
      ASSERT_EQ(h.pieces.size(), cut.size());
    }
}

}  // namespace
