/*
 * Taking the address of Kestrelon_Main makes the link need its definition.
 */
#include <gtest/gtest.h>

#include "linux/KestrelonM.h"

TEST(Entry, Links) { EXPECT_NE(&Kestrelon_Main, nullptr); }
