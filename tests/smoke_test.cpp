#include <gtest/gtest.h>

#include "printing/lines.hpp"

TEST(Smoke, Builds) { EXPECT_EQ(quenmar::split_lines("a\r\nb").size(), 2u); }
