#include "engine/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using engine::GameProgress;
using engine::ProgressReporter;

// A reporter on a clock that moves only when the test says so, recording every emitted report.
struct Rig {
  // The clock starts 1000 s past the epoch. The callback and clock lambdas capture these shared
  // pointers, so they see the values that advance and back change.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} +
                                                              1000s);
  std::shared_ptr<std::vector<GameProgress>> seen = std::make_shared<std::vector<GameProgress>>();
  ProgressReporter reporter{
      std::make_shared<const engine::ProgressCallback>(
          [seen = seen](std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t rate) {
            seen->push_back(GameProgress{std::string(phase), done, total, rate});
          }),
      [now = now] { return *now; }};

  // Moves the fake clock forward by d.
  void advance(std::chrono::nanoseconds d) { *now += d; }
  // Moves the fake clock backward by d.
  void back(std::chrono::nanoseconds d) { *now -= d; }
  std::size_t count() const { return seen->size(); }
  const GameProgress& last() const { return seen->back(); }
};

TEST(Progress, FirstUnforcedReportOfANewReporterIsEmitted) {
  Rig r;
  r.reporter.report_progress("scan", 5, 10, false);
  ASSERT_EQ(r.count(), 1u);
  EXPECT_EQ(r.last().rate, 0u);
}

// Each case begins with a fresh Rig, whose start_phase emission sets the throttle's reference
// instant. Exactly 120 ms later passes the throttle, one nanosecond less does not, and a forced
// report always passes.
TEST(Progress, ThrottleBoundaries) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds after_emission;
    bool force;
    bool emitted;
  };
  const Case cases[] = {
      {"exactly 120 ms", 120ms, false, true}, {"just under 120 ms", 119'999'999ns, false, false},
      {"200 ms", 200ms, false, true},         {"forced 1 ms later", 1ms, true, true},
      {"forced at once", 0ns, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.reporter.start_phase("download", 900);
    ASSERT_EQ(r.count(), 1u);
    r.advance(c.after_emission);
    r.reporter.report_progress("download", 1, 900, c.force);
    EXPECT_EQ(r.count(), c.emitted ? 2u : 1u);
  }
}

// The second report comes only 50 ms after the first emitted one, so it is dropped and the first
// one stays last.
TEST(Progress, TwoReportsFiftyMillisecondsApart) {
  Rig r;
  r.reporter.start_phase("scan", 100);
  r.advance(200ms);
  r.reporter.report_progress("scan", 10, 100, false);
  r.advance(50ms);
  r.reporter.report_progress("scan", 20, 100, false);
  ASSERT_EQ(r.count(), 2u);
  EXPECT_EQ(r.last().done, 10u);
}

// The rate window is 0.7 s and is inclusive: one nanosecond short gives no sample, and at 0.7 s
// exactly, 700 bytes give 1000 per second.
TEST(Progress, RateSampleAtExactlySevenTenthsOfASecond) {
  Rig r;
  r.reporter.start_phase("scan", 10'000);
  r.advance(699'999'999ns);
  r.reporter.report_progress("scan", 700, 10'000, false);
  EXPECT_EQ(r.last().rate, 0u);  // no sample yet
  r.advance(1ns);
  r.reporter.report_progress("scan", 700, 10'000, true);
  EXPECT_EQ(r.last().rate, 1000u);  // 700 bytes in 0.7 s
}

// At 1.0 s only 0.3 s has passed since the sample at 0.7 s, so the old rate is shown beside the
// new done. At 1.4 s, (2800 - 1400) / 0.7 gives 2000.
TEST(Progress, RateIsCarriedBetweenSamplesAndIgnoresValuesInBetween) {
  Rig r;
  r.reporter.start_phase("apply", 1'000'000);
  r.advance(700ms);
  r.reporter.report_progress("apply", 1400, 1'000'000, false);
  EXPECT_EQ(r.last().rate, 2000u);
  r.advance(300ms);
  r.reporter.report_progress("apply", 999'999, 1'000'000, false);
  EXPECT_EQ(r.last().done, 999'999u);
  EXPECT_EQ(r.last().rate, 2000u);
  // The next sample measures from the last sample's done (1400), not from 999999.
  r.advance(400ms);
  r.reporter.report_progress("apply", 2800, 1'000'000, false);
  EXPECT_EQ(r.last().rate, 2000u);  // 1400 bytes in 0.7 s
}

TEST(Progress, SmallerDoneGivesZeroAndMovesTheBaseDown) {
  Rig r;
  r.reporter.start_phase("scan", 10'000);
  r.advance(700ms);
  r.reporter.report_progress("scan", 1400, 10'000, true);
  EXPECT_EQ(r.last().rate, 2000u);
  r.advance(700ms);
  r.reporter.report_progress("scan", 700, 10'000, true);
  EXPECT_EQ(r.last().rate, 0u);
  r.advance(700ms);
  r.reporter.report_progress("scan", 1400, 10'000, true);
  EXPECT_EQ(r.last().rate, 1000u);  // 700 bytes above the new base
}

// The apply phase lasts 5 × 130 ms = 650 ms, which is under the 0.7 s window, so it never samples
// and the download rate is not carried over. There are 8 emissions: download's start and forced
// report, apply's start, and five reports, each over 120 ms apart.
TEST(Progress, ShortPhaseReportsRateZeroAndStartPhaseResetsTheRate) {
  Rig r;
  r.reporter.start_phase("download", 1000);
  r.advance(700ms);
  r.reporter.report_progress("download", 1000, 1000, true);
  EXPECT_GT(r.last().rate, 0u);
  r.reporter.start_phase("apply", 50);
  for (int i = 1; i <= 5; ++i) {
    r.advance(130ms);
    r.reporter.report_progress("apply", i * 10, 50, false);
  }
  ASSERT_EQ(r.count(), 2u + 1u + 5u);
  for (std::size_t i = 2; i < r.count(); ++i) EXPECT_EQ((*r.seen)[i].rate, 0u) << i;
}

// A phase whose work began before it was announced opens at 0 as every phase does, then tells at
// once where the work stands; the rate counts only the work done after the announcement.
TEST(Progress, APhaseAnnouncedLateOpensAtZeroThenAtItsDoneAndRatesOnlyWhatFollows) {
  struct Case {
    const char* name;
    std::uint64_t already;
    std::vector<std::uint64_t> opening;  // the dones of the forced reports it sends
  };
  const Case cases[] = {{"work already done", 5000, {0, 5000}}, {"nothing done yet", 0, {0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.reporter.start_phase("download", 100);
    r.advance(2s);
    r.reporter.report_progress("download", 100, 100, true);
    const std::size_t before = r.count();
    r.reporter.start_phase("apply", 10'000, c.already);
    ASSERT_EQ(r.count(), before + c.opening.size());
    for (std::size_t i = 0; i < c.opening.size(); ++i) {
      const GameProgress& p = (*r.seen)[before + i];
      EXPECT_EQ(p.phase, "apply");
      EXPECT_EQ(p.done, c.opening[i]);
      EXPECT_EQ(p.total, 10'000u);
      EXPECT_EQ(p.rate, 0u);
    }
    r.advance(700ms);
    r.reporter.report_progress("apply", c.already + 1400, 10'000, false);
    EXPECT_EQ(r.last().rate, 2000u);  // 1400 bytes in 0.7 s, whatever came before
  }
}

// A zero-total phase opens with all zeros, even right after a large scan report.
TEST(Progress, ManifestPhaseReadsZeros) {
  Rig r;
  r.advance(5s);
  r.reporter.report_progress("scan", 1 << 20, 1 << 21, true);
  r.reporter.start_phase("manifest", 0);
  const GameProgress& p = r.last();
  EXPECT_EQ(p.phase, "manifest");
  EXPECT_EQ(p.done, 0u);
  EXPECT_EQ(p.total, 0u);
  EXPECT_EQ(p.rate, 0u);
}

// The clock reading is 10 s before the last emission, which counts as no time: the unforced report
// is throttled and the forced one gets rate 0.
TEST(Progress, ClockReadingBeforeTheInstantCountsAsNoTime) {
  Rig r;
  r.reporter.start_phase("scan", 100);
  r.back(10s);
  r.reporter.report_progress("scan", 50, 100, false);
  EXPECT_EQ(r.count(), 1u);
  r.reporter.report_progress("scan", 50, 100, true);
  EXPECT_EQ(r.last().rate, 0u);
}

// The maximum value divided by 0.7 s overflows 64 bits, so the rate saturates at the maximum.
TEST(Progress, RateClampsAtTheTopOfTheRange) {
  Rig r;
  r.reporter.start_phase("download", 0);
  r.advance(700ms);
  r.reporter.report_progress("download", std::numeric_limits<std::uint64_t>::max(), 0, true);
  EXPECT_EQ(r.last().rate, std::numeric_limits<std::uint64_t>::max());
}

// Keys come in the order phase, done, total, rate. Quotes and backslashes in the phase are
// escaped, and the largest 64-bit value is written in full.
TEST(Progress, PayloadKeysInOrderThroughTheEventSink) {
  std::vector<std::pair<std::string, std::string>> events;
  engine::ProgressCallback cb = engine::progress_callback([&](std::string_view name, std::string payload) {
    events.emplace_back(std::string(name), std::move(payload));
  });
  cb("download", 300, 900, 150);
  cb("a\"b\\", 0, 0, 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "game://progress");
  EXPECT_EQ(events[0].second, R"({"phase":"download","done":300,"total":900,"rate":150})");
  EXPECT_EQ(events[1].second, R"({"phase":"a\"b\\","done":0,"total":0,"rate":0})");
  EXPECT_EQ(engine::game_progress_json({"done", 18446744073709551615u, 1, 2}),
            R"({"phase":"done","done":18446744073709551615,"total":1,"rate":2})");
}

// The sink's exception does not escape the callback, so the report is lost but the caller goes on.
TEST(Progress, AFailingEmissionIsDropped) {
  engine::ProgressCallback cb =
      engine::progress_callback([](std::string_view, std::string) { throw std::runtime_error("no page"); });
  EXPECT_NO_THROW(cb("scan", 1, 2, 3));
}

// An empty sink still lets the reporter keep its state. The rate stays 0 because no sample has
// been taken.
TEST(Progress, WithNoPageTheReportsAreStillComputed) {
  ProgressReporter reporter(std::make_shared<const engine::ProgressCallback>(engine::progress_callback({})));
  reporter.start_phase("scan", 10);
  reporter.report_progress("scan", 10, 10, true);
  EXPECT_EQ(reporter.rate(), 0u);
}

}  // namespace
