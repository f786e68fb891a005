// The asynchronous request list's order: requests linked at the head or the
// tail, removed from the middle, the head or the tail by the stage, come out
// in list order, and a request added after any of that lands at the true end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/Async_Request.h"
#include "data/DS_Manager.h"

namespace {

std::vector<int32_t>& Ran()
{
    static std::vector<int32_t> ran;
    return ran;
}

// Records the request's number (its user data) and asks for no event.
int32_t Record(HTTP_REQ_CONTEXT*, void* user, int32_t*)
{
    Ran().push_back(int32_t(reinterpret_cast<intptr_t>(user)));
    return -1;
}

HTTP_REQ_CONTEXT* Add(int32_t number, bool append, bool done = true)
{
    auto* r = new HTTP_REQ_CONTEXT(nullptr, 0, Record, nullptr, reinterpret_cast<void*>(intptr_t(number)), append);
    if (done) r->m_state = kAsyncStateDone;
    return r;
}

std::string Stage()
{
    Ran().clear();
    AsyncRequests_Stage();
    std::string s;
    for (int32_t n : Ran()) s += std::to_string(n) + " ";
    return s;
}

TEST(AsyncList, HeadAndTailLinksKeepTheirOrderAcrossRemovals)
{
    AsyncRequests_Shutdown();
    // Tail, tail, head, tail.
    Add(1, true);
    Add(2, true);
    Add(3, false);
    Add(4, true);
    EXPECT_EQ(Stage(), "3 1 2 4 ");
    EXPECT_EQ(AsyncRequests_Count(), 0);
    // On an emptied list a tail link starts it; a head link goes before.
    Add(5, true);
    Add(6, false);
    Add(7, true);
    EXPECT_EQ(Stage(), "6 5 7 ");
    // The last request leaves while an unfinished one stays in front of it:
    // the next tail link follows the unfinished one, not the freed request.
    HTTP_REQ_CONTEXT* waiting = Add(8, true, false);
    Add(9, true);
    EXPECT_EQ(Stage(), "9 ");
    Add(10, true);
    EXPECT_EQ(AsyncRequests_Count(), 2);
    waiting->MarkDone();
    EXPECT_EQ(Stage(), "8 10 ");
    // A request in the middle leaves; the tail stays where it was.
    HTTP_REQ_CONTEXT* first = Add(11, true, false);
    Add(12, true);
    HTTP_REQ_CONTEXT* last = Add(13, true, false);
    EXPECT_EQ(Stage(), "12 ");
    Add(14, true);
    first->MarkDone();
    last->MarkDone();
    EXPECT_EQ(Stage(), "11 13 14 ");
    // Many in one step, as a burst of network events posts them.
    for (int32_t i = 0; i < 5000; ++i) Add(100 + i, true);
    Ran().clear();
    AsyncRequests_Stage();
    ASSERT_EQ(Ran().size(), 5000u);
    for (int32_t i = 0; i < 5000; ++i) ASSERT_EQ(Ran()[size_t(i)], 100 + i);
    // Shutdown empties the list; linking starts afresh after it.
    Add(20, true, false);
    AsyncRequests_Shutdown();
    Add(21, true);
    Add(22, true);
    EXPECT_EQ(Stage(), "21 22 ");
}

}  // namespace
