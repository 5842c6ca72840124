/*
 * Tests the target catalogue. ordered_target_binaries turns the --all flag and the --binary values
 * into a checked, ordered list. ordered_targets_from_binary_field does the same for a single text
 * field, in which `all` may stand only on its own. is_allowed_binary and systemd_unit_for answer
 * membership and unit lookups. Each table case runs under SCOPED_TRACE, so a failure names its
 * input.
 */
#include "engine/catalogue.h"

#include <gtest/gtest.h>

namespace nuvek {
namespace {

using Names = std::vector<std::string>;
// The order that --all yields. It differs from the order in which the error message lists the
// allowed names.
const Names kAllOrder = {"nuvek-finder", "nuvek-navi-daemon", "map-daemon", "map-prefill", "trip-planner", "task-engine"};
const std::string kAllowedList = "task-engine, nuvek-finder, nuvek-navi-daemon, map-daemon, map-prefill, trip-planner";

struct CommandLineCase {
  bool all;
  Names binaries;
  Names want;         // empty when an error is expected
  std::string error;  // expected message when `want` is empty
};

TEST(OrderedTargetBinaries, AcceptsTrimsDeduplicatesAndOrders) {
  // With `all` set, the names are ignored, even invalid ones. Otherwise the values are split on
  // commas and trimmed of white space, including U+00A0 and U+3000; empty pieces are dropped and
  // duplicates merged. The expected results keep the given order except that task-engine comes
  // last, so map-daemon,task-engine,nuvek-finder gives map-daemon, nuvek-finder, task-engine. The
  // first unknown name is reported in its trimmed form and is case-sensitive.
  const CommandLineCase cases[] = {
      {true, {}, kAllOrder, ""},
      {true, {"no-such", "MAP-DAEMON"}, kAllOrder, ""},
      {false, {"map-daemon,task-engine,nuvek-finder"}, {"map-daemon", "nuvek-finder", "task-engine"}, ""},
      {false, {" map-daemon ,, \t ,map-daemon"}, {"map-daemon"}, ""},
      {false, {"trip-planner", "map-prefill,trip-planner"}, {"trip-planner", "map-prefill"}, ""},
      {false, {"\u00a0map-prefill\u00a0"}, {"map-prefill"}, ""},
      {false, {"\u3000trip-planner\u2029,\u0085task-engine\u200a"}, {"trip-planner", "task-engine"}, ""},
      {false, {"task-engine", "map-daemon"}, {"map-daemon", "task-engine"}, ""},
      {false, {"Map-Daemon"}, {}, "Unsupported binary 'Map-Daemon'. Allowed: " + kAllowedList},
      {false, {"all"}, {}, "Unsupported binary 'all'. Allowed: " + kAllowedList},
      {false, {"map-daemon,foo,bar"}, {}, "Unsupported binary 'foo'. Allowed: " + kAllowedList},
      {false, {" foo "}, {}, "Unsupported binary 'foo'. Allowed: " + kAllowedList},
      {false, {""}, {}, "No binaries to update: use --all or --binary <name>"},
      {false, {" , ,, "}, {}, "No binaries to update: use --all or --binary <name>"},
      {false, {}, {}, "No binaries to update: use --all or --binary <name>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.binaries));
    const auto got = ordered_target_binaries(c.all, c.binaries);
    // An empty `want` marks an error case, so no case in this table can expect an empty list.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().one_line(), c.error);
      // A chain of size one means the error carries no context layers around the message.
      EXPECT_EQ(got.error().chain().size(), 1u);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().one_line();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The field is trimmed and then compared to `all` without regard to case, but only when `all` is
// the whole field. A field that is blank after trimming gets its own message, while a lone comma
// reaches the no-binaries message, and `all` inside a list is an unknown name.
TEST(OrderedTargetsFromBinaryField, RecognisesAllOnlyAsTheWholeField) {
  const std::pair<std::string, std::variant<Names, std::string>> cases[] = {
      {"all", kAllOrder},
      {" ALL ", kAllOrder},
      {"\tAll\n", kAllOrder},
      {"map-daemon, nuvek-finder", Names{"map-daemon", "nuvek-finder"}},
      {"", "binary is required (one name, comma-separated names, or `all`)"},
      {"   ", "binary is required (one name, comma-separated names, or `all`)"},
      {"\n\r\n", "binary is required (one name, comma-separated names, or `all`)"},
      {",", "No binaries to update: use --all or --binary <name>"},
      {"all,map-daemon", "Unsupported binary 'all'. Allowed: " + kAllowedList},
      {"alll", "Unsupported binary 'alll'. Allowed: " + kAllowedList},
  };
  for (const auto& [field, want] : cases) {
    SCOPED_TRACE(field);
    const auto got = ordered_targets_from_binary_field(field);
    if (const auto* names = std::get_if<Names>(&want)) {
      ASSERT_TRUE(got.has_value()) << got.error().one_line();
      EXPECT_EQ(*got, *names);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().one_line(), std::get<std::string>(want));
    }
  }
}

// Membership needs an exact, case-sensitive match with no trimming. Units come from a table rather
// than from the binary name: nuvek-navi-daemon maps to nuvek-navi.service, and looking up the
// unit's own stem gives nothing.
TEST(Catalogue, MembershipIsExactAndUnitsFollowTheTable) {
  EXPECT_TRUE(is_allowed_binary("map-daemon"));
  EXPECT_FALSE(is_allowed_binary("map-daemon "));
  EXPECT_FALSE(is_allowed_binary("MAP-DAEMON"));
  EXPECT_EQ(systemd_unit_for("nuvek-navi-daemon"), "nuvek-navi.service");
  EXPECT_EQ(systemd_unit_for("task-engine"), "task-engine.service");
  EXPECT_EQ(systemd_unit_for("map-prefill"), std::nullopt);
  EXPECT_EQ(systemd_unit_for("trip-planner"), std::nullopt);
  EXPECT_EQ(systemd_unit_for("nuvek-navi"), std::nullopt);
}

}  // namespace
}  // namespace nuvek
