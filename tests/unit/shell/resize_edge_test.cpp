#include "shell/window.hpp"

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

struct EdgeCase {
    const char* where;
    double x, y;
    ResizeEdge edge;
};

// A 200 x 100 window with a border 5 wide at the sides and 4 high at top and bottom.
TEST(ResizeEdge, a_press_near_the_border_resizes_from_that_side_and_a_corner_wins) {
    const EdgeCase cases[] = {
        {"inside", 100, 50, ResizeEdge::None},
        {"just inside the left border", 5, 50, ResizeEdge::None},
        {"on the left border", 4.9, 50, ResizeEdge::West},
        {"on the right border", 195, 50, ResizeEdge::East},
        {"just inside the right border", 194.9, 50, ResizeEdge::None},
        {"on the top border", 100, 3, ResizeEdge::North},
        {"just below the top border", 100, 4, ResizeEdge::None},
        {"on the bottom border", 100, 96, ResizeEdge::South},
        {"top left", 0, 0, ResizeEdge::NorthWest},
        {"top right", 199, 1, ResizeEdge::NorthEast},
        {"bottom left", 2, 99, ResizeEdge::SouthWest},
        {"bottom right", 199, 99, ResizeEdge::SouthEast},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resize_edge_at(c.x, c.y, 200, 100, 5, 4), c.edge) << c.where;
}

TEST(ResizeEdge, where_the_borders_overlap_the_left_and_the_top_win) {
    // 8 x 6 with borders of 5 and 4: the middle column is on both side borders, and the middle
    // rows on both the top and the bottom one.
    EXPECT_EQ(resize_edge_at(4, 5, 8, 100, 5, 4), ResizeEdge::West);
    EXPECT_EQ(resize_edge_at(7, 3, 8, 6, 5, 4), ResizeEdge::NorthEast);
    EXPECT_EQ(resize_edge_at(4, 3, 8, 6, 5, 4), ResizeEdge::NorthWest);
    EXPECT_EQ(resize_edge_at(7, 5, 8, 6, 5, 4), ResizeEdge::SouthEast);
}

} // namespace
} // namespace velmora::shell
