#include "text/line_feeds.hpp"

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

// Every length around the vector widths and past the point where byte lanes
// would overflow (255 steps), at every starting alignment, with line feeds
// dense (all of them) and sparse.
TEST(CountLineFeeds, AgreesWithCountingByteByByte) {
  std::mt19937 random(3);
  for (int density : {0, 2, 50, 100}) {
    std::string text(255 * 32 * 2 + 100, 'x');
    for (char& c : text) {
      if (static_cast<int>(random() % 100) < density) c = '\n';
    }
    for (std::size_t start : {0, 1, 7, 31}) {
      for (std::size_t length : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 255 * 16 + 5, 255 * 32 - 1,
                                 255 * 32, 255 * 32 + 1, 255 * 32 * 2 + 60}) {
        const std::string_view part = std::string_view(text).substr(start, length);
        EXPECT_EQ(count_line_feeds(part), static_cast<std::uint64_t>(std::ranges::count(part, '\n')))
            << density << " " << start << " " << length;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::text
