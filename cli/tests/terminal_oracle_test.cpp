/*
 * Runs a set of real programs once, keeps the bytes of each trace and checks that the traces are
 * complete and of reasonable size. The suite set-up fills three shared statics, the test only
 * reads them, and the suite tear-down frees them. A program that is not installed is listed and
 * left out, so the test passes as long as enough others were captured.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "pty_trace.hpp"
#include "terminal_applier.hpp"

namespace nimbolux::cli::testing {
namespace {

// Captured once for the whole suite: running the programs takes a moment.
class RealProgramTraces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    traces_ = new std::vector<Trace>();
    missing_ = new std::vector<std::string>();
    // The same call returns the programs to run and fills the list of missing ones.
    for (const TraceSpec& spec : real_program_specs(dir_->path(), *missing_)) {
      const auto start = std::chrono::steady_clock::now();
      auto t = capture_trace(spec, dir_->path());
      std::printf("captured %-14s in %5lld ms\n", spec.name.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count()));
      // A failed capture is dropped here without failing the set-up; the minimum count in the test
      // catches it if too few remain.
      if (t.ok()) traces_->push_back(std::move(*t));
    }
    // NIMBOLUX_SAVE_TRACES=DIR keeps a copy of each trace (the benchmarks' data is made so).
    if (const char* out = std::getenv("NIMBOLUX_SAVE_TRACES"))
      for (const Trace& t : *traces_)
        std::ofstream(std::filesystem::path(out) / (t.name + ".vt"), std::ios::binary)
            .write(reinterpret_cast<const char*>(t.bytes.data()), static_cast<std::streamsize>(t.bytes.size()));
  }
  static void TearDownTestSuite() {
    delete traces_;
    delete missing_;
    delete dir_;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the traces must
  // last for the whole suite.
  static TempDir* dir_;
  static std::vector<Trace>* traces_;
  static std::vector<std::string>* missing_;
};
TempDir* RealProgramTraces::dir_ = nullptr;
std::vector<Trace>* RealProgramTraces::traces_ = nullptr;
std::vector<std::string>* RealProgramTraces::missing_ = nullptr;

TEST_F(RealProgramTraces, EveryProgramRanToItsEnd) {
  for (const std::string& m : *missing_) std::printf("not installed, left out: %s\n", m.c_str());
  // ASSERT stops the test here; with an empty list the loop below would check nothing and pass.
  ASSERT_GE(traces_->size(), 4u);
  for (const Trace& t : *traces_) {
    EXPECT_TRUE(t.finished) << t.name << " did not finish; " << t.bytes.size() << " bytes so far";
    // Together the two bounds accept 301 to 204799 bytes.
    EXPECT_GT(t.bytes.size(), 300u) << t.name;
    EXPECT_LT(t.bytes.size(), 200u * 1024) << t.name;
    std::printf("%-14s %7zu bytes\n", t.name.c_str(), t.bytes.size());
  }
}

}  // namespace
}  // namespace nimbolux::cli::testing
