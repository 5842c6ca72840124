#include "engine/staging.h"
#include "engine/staging_internal.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace nuvek {
namespace {

using testing::list_dir;
using testing::TempDir;

const std::string kNotElf = "downloaded file does not look like an ELF binary (wrong URL or corrupt object)";

TEST(StagingWriter, ChecksTheSignatureBeforeCreatingAnything) {
  struct Case {
    std::vector<std::string> chunks;
    std::string outcome;  // the staged content, or the error
    bool staged;
  };
  const Case cases[] = {
      {{"\x7f" "ELF"}, "\x7f" "ELF", true},
      {{"\x7f", "E", "L", "F", "rest"}, "\x7f" "ELFrest", true},
      {{"\x7f" "E", "LF\x02\x01"}, "\x7f" "ELF\x02\x01", true},
      {{}, "empty body from https://h/x", false},
      {{"", ""}, "empty body from https://h/x", false},
      {{"\x7f" "EL"}, kNotElf, false},
      {{"\x7f" "el", "f"}, kNotElf, false},
      {{"MZ\x90\x00 plenty of bytes"}, kNotElf, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    TempDir dir;
    StagingWriter writer(dir.path(), "map-daemon", "https://h/x");
    Result<void> result;
    for (const auto& chunk : c.chunks) {
      if (!(result = writer.append(chunk))) break;
      // Until the signature has been seen, nothing exists on disk.
      if (writer.path().empty()) {
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
      }
    }
    if (result) result = writer.finish();
    if (c.staged) {
      ASSERT_TRUE(result) << result.error().one_line();
      EXPECT_EQ(testing::read_file(writer.path()), c.outcome);
      EXPECT_EQ(writer.size(), c.outcome.size());
      EXPECT_EQ(testing::file_mode(writer.path()), 0755u);
      EXPECT_TRUE(writer.path().filename().string().starts_with("map-daemon.tmp."));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().one_line(), c.outcome);
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
    }
  }
}

TEST(StagingWriter, AnAbandonedDownloadLeavesNoFile) {
  TempDir dir;
  {
    StagingWriter writer(dir.path(), "trip-planner", "https://h/x");
    ASSERT_TRUE(writer.append("\x7f" "ELF partial"));
    EXPECT_EQ(list_dir(dir.path()).size(), 1u);
    writer.abandon();
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
  }
  {
    StagingWriter writer(dir.path(), "trip-planner", "https://h/x");
    ASSERT_TRUE(writer.append("\x7f" "ELF partial"));
  }  // destroyed unfinished
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

TEST(StagingWriter, ReplacesALeftoverOfTheSameNameAndReportsWriteFailures) {
  TempDir dir;
  // Leftover links at every name the next second could give: the writer must
  // replace the one it meets, never write through it.
  testing::write_file(dir / "victim", "untouched");
  const uint64_t now = staging_suffix();
  for (uint64_t ms = now; ms < now + 1000; ++ms) {
    std::filesystem::create_symlink(dir / "victim", dir / ("map-daemon.tmp." + std::to_string(ms)));
  }
  StagingWriter writer(dir.path(), "map-daemon", "https://h/x");
  ASSERT_TRUE(writer.append("\x7f" "ELF"));
  ASSERT_TRUE(writer.finish());
  EXPECT_FALSE(std::filesystem::is_symlink(writer.path()));
  EXPECT_EQ(testing::read_file(writer.path()), "\x7f" "ELF");
  EXPECT_EQ(testing::read_file(dir / "victim"), "untouched");

  StagingWriter nowhere(dir / "missing", "map-daemon", "https://h/x");
  const auto failed = nowhere.append("\x7f" "ELF");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().one_line().starts_with("write staging " + (dir / "missing").string() + "/map-daemon.tmp."));
  EXPECT_TRUE(failed.error().one_line().ends_with(": No such file or directory (os error 2)"));
}

TEST(StagingSuffix, IsMillisecondsSinceTheEpoch) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const uint64_t suffix = staging_suffix();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(suffix, static_cast<uint64_t>(before));
  EXPECT_LE(suffix, static_cast<uint64_t>(after));
}

}  // namespace
}  // namespace nuvek
