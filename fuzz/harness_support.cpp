/*
 * Support shared by the fuzz harnesses: a log sink that discards every event while the level is
 * raised to Trace, and failure reporting that prints the harness name and message, with any error
 * in its operator<< form, to stderr, then aborts.
 */
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "harnesses.hpp"
#include "qel_package/log.hpp"

namespace qel_package::fuzz {
namespace {

class DropSink final : public log::Sink {
 public:
  void record(const log::Event&) override {}
};

}  // namespace

void enable_logging() {
  // The static local's initializer runs once, so repeated calls never install another sink.
  static const bool installed = [] {
    log::set_sink(std::make_shared<DropSink>());
    log::set_max_level(log::LevelFilter::Trace);
    return true;
  }();
  (void)installed;
}

void fail(const char* harness, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", harness, what.c_str());
  // Aborting makes the broken promise a crash that fuzzers and sanitizers report.
  std::abort();
}

std::string debug_form(const PackageError& error) {
  std::ostringstream form;
  form << error;
  return form.str();
}

void fail(const char* harness, const std::string& what, const PackageError& error) {
  fail(harness, what + ": " + debug_form(error));
}

}  // namespace qel_package::fuzz
