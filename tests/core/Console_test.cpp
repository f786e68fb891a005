#include <gtest/gtest.h>

#include "core/Console.h"

TEST(Console, DummyIsReadyAndSilent) {
    EXPECT_TRUE(g_DummyConsole.IsReady());
    g_DummyConsole.Output("%s", "nothing");
}
