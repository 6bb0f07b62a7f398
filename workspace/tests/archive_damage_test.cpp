// Archives with random bytes overwritten, cut short or padded must give a
// listing within the limits or a clean error, never a crash or a hang.
#include <gtest/gtest.h>

#include <random>

#include "archive_test_support.hpp"
#include "nimbolux/workspace/archive.hpp"
#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

using protocol::WorkspaceErrorCode;
using testing::read_file;
using testing::run_in;
using testing::TempDir;
using testing::write_file;

// Each round starts again from the undamaged bytes, so damage does not build up. Both outcomes
// pass, but a listing must keep to the member limit and an error must be the common one.
TEST(ArchiveDamage, RandomlyDamagedArchivesGiveListingsOrCleanErrors) {
  TempDir dir;
  ASSERT_TRUE(run_in(dir.path(), "mkdir -p src/deep && for i in 1 2 3 4 5 6; do seq 1 $((i * 300)) > src/f$i.txt; done"
                                 " && printf x > src/deep/leaf && zip -qr a.zip src && tar -cf a.tar src"
                                 " && tar -czf a.tgz src && 7z a a.7z src && gzip -c src/f6.txt > a.gz"));
  // Captureless lambdas convert to plain function pointers, which gives listing functions with
  // different parameters one type to loop over.
  struct Kind {
    const char* file;
    WorkspaceResult<ArchiveListing> (*list)(const std::filesystem::path&);
  };
  const Kind kinds[] = {
      {"a.zip", [](const std::filesystem::path& p) { return list_zip_entries(p); }},
      {"a.tar", [](const std::filesystem::path& p) { return list_tar_entries(p, TarCompression::none); }},
      {"a.tgz", [](const std::filesystem::path& p) { return list_tar_entries(p, TarCompression::gzip); }},
      {"a.7z", [](const std::filesystem::path& p) { return list_7z_entries(p); }},
      {"a.gz", [](const std::filesystem::path& p) { return list_gzip_member(p); }},
  };
  // The fixed seed repeats the same random numbers on each run, though the archives themselves can
  // differ because they record file times.
  std::mt19937 rng(20241217);
  for (const auto& kind : kinds) {
    const std::string original = read_file(dir.path() / kind.file);
    ASSERT_FALSE(original.empty()) << kind.file;
    // The undamaged archive must list first, or a function that failed on everything would pass
    // every round below.
    auto intact = kind.list(dir.path() / kind.file);
    ASSERT_TRUE(intact.ok()) << kind.file;
    ASSERT_FALSE(intact->entries.empty()) << kind.file;
    for (int round = 0; round < 150; ++round) {
      std::string bytes = original;
      switch (round % 3) {
        case 0:  // overwrite a few bytes
          for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n)
            bytes[rng() % bytes.size()] = static_cast<char>(rng());
          break;
        case 1:  // cut short
          // The remainder is below the size, so at least one byte goes and the file may end up
          // empty.
          bytes.resize(rng() % bytes.size());
          break;
        default:  // overwrite a run with 0xFF, which makes sizes and counts huge
          {
            std::size_t at = rng() % bytes.size();
            // The run is 1 to 12 bytes, clipped so the size stays the same: 3 bytes from the end,
            // 12 becomes 3.
            std::size_t len = std::min<std::size_t>(1 + rng() % 12, bytes.size() - at);
            bytes.replace(at, len, std::string(len, '\xff'));
          }
      }
      auto damaged = dir.path() / (std::string("damaged-") + kind.file);
      write_file(damaged, bytes);
      auto listing = kind.list(damaged);
      if (listing.ok()) {
        EXPECT_LE(listing->entries.size(), kArchiveMemberLimit) << kind.file << " round " << round;
        // A listed path must normalise again. The empty path is let through because "./" becomes
        // it, while an empty name is refused.
        for (const auto& e : listing->entries)
          EXPECT_TRUE(normalize_entry_path(e.path).has_value() || e.path.empty()) << kind.file << " " << e.path;
      } else {
        EXPECT_EQ(listing.error().message, "archive could not be read") << kind.file << " round " << round;
        EXPECT_EQ(listing.error().code, WorkspaceErrorCode::invalid_request);
      }
    }
  }
}

}  // namespace
}  // namespace nimbolux::workspace
