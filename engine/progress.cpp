#include "engine/progress.h"

#include <cmath>
#include <limits>

#include "base/json_rows.h"

namespace engine {

namespace {

constexpr json::Row<GameProgress> kGameProgressRows[] = {
    json::row<&GameProgress::phase>("phase"),
    json::row<&GameProgress::done>("done"),
    json::row<&GameProgress::total>("total"),
    json::row<&GameProgress::rate>("rate"),
};

// The clock is monotonic, but a reading before the instant (an injected clock, or one read on
// another core) must count as no time at all rather than wrap.
std::chrono::nanoseconds since(ProgressReporter::TimePoint now, ProgressReporter::TimePoint then) {
  return now > then ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - then)
                    : std::chrono::nanoseconds(0);
}

std::uint64_t bytes_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const double q = static_cast<double>(bytes) / (static_cast<double>(elapsed.count()) / 1e9);
  if (!(q > 0)) return 0;  // also NaN
  // 2^64 as a double; anything at or above it clamps.
  if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

}  // namespace

std::string game_progress_json(const GameProgress& p) {
  return json::record_json<GameProgress>(p, kGameProgressRows);
}

void emit_progress(const EventSink& sink, std::string_view phase, std::uint64_t done, std::uint64_t total,
                   std::uint64_t rate) {
  if (!sink) return;
  // A failed emission is dropped: the job never learns of it and goes on.
  try {
    sink("game://progress", game_progress_json(GameProgress{std::string(phase), done, total, rate}));
  } catch (...) {
  }
}

ProgressCallback progress_callback(EventSink sink) {
  return [sink = std::move(sink)](std::string_view phase, std::uint64_t done, std::uint64_t total,
                                  std::uint64_t rate) { emit_progress(sink, phase, done, total, rate); };
}

ProgressReporter::ProgressReporter(std::shared_ptr<const ProgressCallback> callback, ProgressClock clock)
    : callback_(std::move(callback)), clock_(std::move(clock)) {
  const TimePoint created = now();
  rate_at_ = created;
  // One second back, so that the first unforced report of a job is never throttled.
  emit_at_ = created - std::chrono::seconds(1);
}

ProgressReporter::TimePoint ProgressReporter::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ProgressReporter::start_phase(std::string_view phase, std::uint64_t total) {
  rate_ = 0;
  rate_at_ = now();
  rate_done_ = 0;
  report_progress(phase, 0, total, true);
}

void ProgressReporter::start_phase(std::string_view phase, std::uint64_t total, std::uint64_t done_already) {
  start_phase(phase, total);
  if (done_already == 0) return;
  rate_done_ = done_already;
  report_progress(phase, done_already, total, true);
}

void ProgressReporter::report_progress(std::string_view phase, std::uint64_t done, std::uint64_t total,
                                       bool force) {
  const TimePoint t = now();
  const auto since_sample = since(t, rate_at_);
  if (since_sample >= RATE_WINDOW) {
    rate_ = bytes_per_second(done > rate_done_ ? done - rate_done_ : 0, since_sample);
    rate_at_ = t;
    rate_done_ = done;
  }
  if (!force && since(t, emit_at_) < EMIT_INTERVAL) return;
  emit_at_ = t;
  if (callback_ && *callback_) (*callback_)(phase, done, total, rate_);
}

}  // namespace engine
