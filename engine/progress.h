#pragma once
// Progress of one install, update or repair job: the rate sample, the 120 ms throttle, and the
// "game://progress" payload the page follows.
//
// Thread rules: a `ProgressReporter` has one owner at a time (the job, then the scan, the download
// loop, the apply step) and is never shared or locked; it may move between threads. Its callback
// is therefore called from different threads over a job's life, never from two at once, and must
// be safe to call from any thread. Nothing here fails toward the caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace engine {

// The payload of "game://progress".
struct GameProgress {
  std::string phase;  // "manifest", "scan", "download", "apply" or "done"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t rate = 0;  // bytes per second of the last sample
};

// {"phase":…,"done":…,"total":…,"rate":…}, compact, keys in that order.
std::string game_progress_json(const GameProgress& progress);

// Where a report that passed the throttle goes: (phase, done, total, rate).
using ProgressCallback = std::function<void(std::string_view, std::uint64_t, std::uint64_t, std::uint64_t)>;

// The shell's event emission as the engine sees it: one named event with a JSON payload to every
// page. The engine does not know the shell; the job passes its application handle in this form.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;

// The body of the progress callback: emits "game://progress" with the `GameProgress` of its
// arguments through `sink`. A failed emission is the sink's to drop; nothing comes back.
void emit_progress(const EventSink& sink, std::string_view phase, std::uint64_t done, std::uint64_t total,
                   std::uint64_t rate);
// A callback that calls `emit_progress` with `sink`.
ProgressCallback progress_callback(EventSink sink);

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

class ProgressReporter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::nanoseconds RATE_WINDOW{700'000'000};
  static constexpr std::chrono::nanoseconds EMIT_INTERVAL{120'000'000};

  // `clock` defaults to the steady clock; tests pass one they move by hand.
  explicit ProgressReporter(std::shared_ptr<const ProgressCallback> callback, ProgressClock clock = {});

  // Resets the rate and sends the phase's opening report (done 0), forced.
  void start_phase(std::string_view phase, std::uint64_t total);
  // The same for a phase whose work began before it could be announced (the apply step builds
  // files while the download still runs): after the opening report a second forced one tells
  // where the work already stands, and the rate counts only what is done from there on, so that
  // the early work does not show as a burst of speed.
  void start_phase(std::string_view phase, std::uint64_t total, std::uint64_t done_already);
  // Samples the rate when 0.7 s have passed since the last sample and, unless forced, emits only
  // when 120 ms have passed since the last emission.
  void report_progress(std::string_view phase, std::uint64_t done, std::uint64_t total, bool force);

  std::uint64_t rate() const { return rate_; }

 private:
  TimePoint now() const;

  std::shared_ptr<const ProgressCallback> callback_;
  ProgressClock clock_;
  std::uint64_t rate_ = 0;
  TimePoint rate_at_;
  std::uint64_t rate_done_ = 0;
  TimePoint emit_at_;
};

}  // namespace engine
