/*
 * Checks the process-wide logger, where a maximum level filter and one optional sink together
 * decide whether log::enabled is true and whether log::emit delivers an event. Both settings are
 * global and shared by every test here, so tests that set them by hand put back no sink and
 * LevelFilter::Off before ending, which is the state the first test expects. Events reach the sink
 * with a level, a target, a message and typed fields. A missing sink, a sink that throws, or a
 * sink and level changed by another thread must not break emit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log_emit.hpp"
#include "qel_package/log.hpp"
#include "support/capture_sink.hpp"

namespace qel_package {
namespace {

using log::Level;
using log::LevelFilter;
using test_support::ScopedCapture;

TEST(Log, DefaultsAreOffWithoutSink) {
  EXPECT_EQ(log::max_level(), LevelFilter::Off);
  EXPECT_FALSE(log::enabled(Level::Error));
}

TEST(Log, NoSinkMeansDisabledAtAnyLevel) {
  // A permissive level alone is not enough: enabled stays false at every level until a sink is
  // installed.
  log::set_max_level(LevelFilter::Trace);
  EXPECT_FALSE(log::enabled(Level::Error));
  EXPECT_FALSE(log::enabled(Level::Trace));
  log::emit(Level::Error, "dropped", {});  // must simply do nothing
  log::set_max_level(LevelFilter::Off);
}

TEST(Log, LevelFilterBoundsTheEnabledLevels) {
  ScopedCapture capture(LevelFilter::Info);
  EXPECT_EQ(log::max_level(), LevelFilter::Info);
  EXPECT_TRUE(log::enabled(Level::Error));
  EXPECT_TRUE(log::enabled(Level::Warn));
  EXPECT_TRUE(log::enabled(Level::Info));
  EXPECT_FALSE(log::enabled(Level::Debug));
  EXPECT_FALSE(log::enabled(Level::Trace));

  log::set_max_level(LevelFilter::Off);
  EXPECT_FALSE(log::enabled(Level::Error));
}

TEST(Log, EmitDeliversTargetMessageAndFields) {
  ScopedCapture capture(LevelFilter::Debug);
  std::string digest = "ab01";
  log::emit(Level::Info, "application package written", {{"bytes", std::uint64_t{512}}, {"digest", digest}});
  digest = "changed";  // the capture holds its own copy
  // Trace lies above the Debug filter, so this event is dropped and only the Info event is
  // captured.
  log::emit(Level::Trace, "too detailed", {});

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Info);
  // The target is not an argument of emit, yet the event carries "qel_package".
  EXPECT_EQ(events[0].target, "qel_package");
  EXPECT_EQ(events[0].message, "application package written");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "bytes");
  EXPECT_EQ(events[0].number("bytes"), 512u);
  EXPECT_EQ(events[0].text("digest"), "ab01");
  // Field accessors are typed: reading a numeric field as text gives nullopt rather than a
  // converted value.
  EXPECT_EQ(events[0].text("bytes"), std::nullopt);
  EXPECT_FALSE(events[0].has_field("absent"));
}

TEST(Log, RemovingTheSinkStopsDelivery) {
  auto sink = std::make_shared<test_support::CaptureSink>();
  log::set_sink(sink);
  log::set_max_level(LevelFilter::Trace);
  log::emit(Level::Warn, "first", {});
  // Detaching the sink disables logging even though the level stays at Trace.
  log::set_sink(nullptr);
  EXPECT_FALSE(log::enabled(Level::Warn));
  log::emit(Level::Warn, "second", {});
  log::set_max_level(LevelFilter::Off);
  // The test keeps its own shared_ptr, so the sink's events stay readable after it is detached.
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].message, "first");
}

class ThrowingSink : public log::Sink {
 public:
  void record(const log::Event&) override { throw std::runtime_error("sink failed"); }
};

TEST(Log, AFailingSinkDoesNotEscapeEmit) {
  log::set_sink(std::make_shared<ThrowingSink>());
  log::set_max_level(LevelFilter::Trace);
  // The test passes only if emit swallows the exception; one that escaped would end the test
  // before the reset below.
  log::emit(Level::Error, "event", {});
  log::set_sink(nullptr);
  log::set_max_level(LevelFilter::Off);
  SUCCEED() << "emit returned although the sink threw";
}

// Emitting while another thread replaces the sink and the level: no event is lost to a torn
// sink pointer, and every delivered event is whole.
TEST(Log, SinkAndLevelMayChangeWhileEmitting) {
  auto first = std::make_shared<test_support::CaptureSink>();
  auto second = std::make_shared<test_support::CaptureSink>();
  log::set_max_level(LevelFilter::Trace);
  log::set_sink(first);
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop.load()) log::emit(Level::Info, "tick", {{"n", std::uint64_t{1}}});
  });
  for (int i = 0; i < 2000; ++i) {
    log::set_sink(i % 2 == 0 ? second : first);
    // On every third iteration the Error filter turns the Info ticks off, so some ticks are
    // dropped; this is why the test checks that each event is whole rather than counting them.
    log::set_max_level(i % 3 == 0 ? LevelFilter::Error : LevelFilter::Trace);
  }
  stop = true;
  emitter.join();
  log::set_sink(nullptr);
  log::set_max_level(LevelFilter::Off);
  // Either sink may have received no events at all; the loops check only that each delivered event
  // is intact.
  for (const auto& sink : {first, second}) {
    for (const auto& event : sink->events()) {
      EXPECT_EQ(event.message, "tick");
      EXPECT_EQ(event.number("n"), 1u);
    }
  }
}

}  // namespace
}  // namespace qel_package
