// What the process reports of itself for monitoring, and its random bytes, on
// both systems.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace quenmar {
namespace {

// Lengths that are and are not whole numbers of the source's draws fill
// exactly their bytes, with bytes that differ from one call to the next.
TEST(RandomBytes, FillExactlyTheBytesAskedWithFreshValues) {
  for (const std::size_t size : {1u, 3u, 5u, 16u, 31u}) {
    SCOPED_TRACE(size);
    std::array<unsigned char, 40> first{}, second{};
    first.fill(0xA5);
    second.fill(0xA5);
    random_bytes(first.data(), size);
    random_bytes(second.data(), size);
    EXPECT_TRUE(
        std::all_of(first.begin() + size, first.end(), [](unsigned char c) { return c == 0xA5; }));
    EXPECT_TRUE(std::all_of(second.begin() + size, second.end(),
                            [](unsigned char c) { return c == 0xA5; }));
    // Two draws of 16 bytes or more are equal with a chance of 2^-128.
    if (size >= 16) {
      EXPECT_FALSE(std::equal(first.begin(), first.begin() + size, second.begin()));
    }
  }
}

TEST(ProcessFigures, DescribeThisProcess) {
  const ProcessFigures before = process_figures();
  EXPECT_GT(before.resident_bytes, 1e6);
  EXPECT_LT(before.resident_bytes, 64e9);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before.start_time, now + 1);
  EXPECT_GT(before.start_time, now - 24 * 3600) << "this test started today";

  // Files held open show in the count of descriptors (handles on Windows).
  // Wine counts no handles: the figure is unknown there.
  if (before.open_descriptors < 0) GTEST_SKIP() << "o sistema não conta os handles do processo";
  test::TempDir dir;
  std::vector<std::unique_ptr<std::ofstream>> held;
  for (int i = 0; i < 20; ++i)
    held.push_back(std::make_unique<std::ofstream>(dir.file("f" + std::to_string(i))));
  const ProcessFigures after = process_figures();
  EXPECT_GE(after.open_descriptors, before.open_descriptors + 20);
  held.clear();
  EXPECT_LE(process_figures().open_descriptors, after.open_descriptors - 20);
}

}  // namespace
}  // namespace quenmar
