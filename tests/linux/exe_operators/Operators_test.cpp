// The executable's global allocation operators, linked into this binary on
// its own (the other test binaries keep the sanitizers' operators).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/MemoryManager.h"

namespace {

// Exercises the replaced global allocation operators through new expressions and direct calls, and
// checks that MemoryManager serves them. The fixture points g_messages at its own vector and
// installs a callback, so reported failures collect there for the tests to count. Requests far too
// large to satisfy provoke those reports: throwing forms then end in an exception and nothrow
// forms in null.
std::vector<std::string>* g_messages = nullptr;
void Record(const char* message, int) {
    if (g_messages) g_messages->emplace_back(message);
}

struct Operators : ::testing::Test {
    void SetUp() override {
        MemoryManager::Init();
        m_messages.clear();
        g_messages = &m_messages;
        MemoryManager::SetFailureCallback(Record);
    }
    void TearDown() override {
        // The callback goes first, then the pointer, because m_messages dies with the fixture and
        // a later report must not reach it.
        MemoryManager::SetFailureCallback(nullptr);
        g_messages = nullptr;
    }
    std::vector<std::string> m_messages;
};

TEST_F(Operators, ZeroSizeGivesUniqueBlocks) {
    void* a = ::operator new(0);
    void* b = ::operator new(0);
    void* c = ::operator new[](0);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(c, nullptr);
    ::operator delete(a);
    ::operator delete(b);
    ::operator delete[](c);
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(Operators, BlocksComeFromTheManagerZeroFilled) {
    auto* small = new uint8_t[100];
    // The new expression has no initialiser, so the zeros must come from the operator itself.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(small[i], 0);
    // A request for 100 bytes sits in a 128-byte bucket block.
    EXPECT_EQ(MemoryManager::GetBucketBlockSize(small), 128u);
    delete[] small;
    auto* big = new uint8_t[100000];
    EXPECT_TRUE(MemoryManager::IsAllocated(big));
    delete[] big;
}

TEST_F(Operators, ThrowingFormsReportThenThrow) {
    // 2 to the power 50 is 1125899906842624, the byte count quoted in the expected message.
    const size_t huge = size_t(1) << 50;
    EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
    EXPECT_THROW((void)::operator new[](huge), std::bad_alloc);
    ASSERT_EQ(m_messages.size(), 2u);
    EXPECT_EQ(m_messages[0], "Memory allocation failed: Attempting to allocate 1125899906842624 bytes\n");
}

TEST_F(Operators, NothrowFormsGiveNull) {
    const size_t huge = size_t(1) << 50;
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](huge, std::nothrow), nullptr);
    // Null does not mean silent: each nothrow failure is still reported once.
    EXPECT_EQ(m_messages.size(), 2u);
}

// The runner's callback raises the report as a script error: an exception
// out of the callback. The nothrow forms, plain and aligned, still answer
// null (no exception may leave them: that would be std::terminate), and the
// throwing forms let the raised error through.
struct Raised {
    std::string message;
};
void Raise(const char* message, int) {
    // Recorded before the throw, so the tests can count reports even when the exception is
    // swallowed.
    if (g_messages) g_messages->emplace_back(message);
    throw Raised{message};
}

TEST_F(Operators, NothrowFormsGiveNullWhenTheReportRaises) {
    MemoryManager::SetFailureCallback(Raise);
    const size_t huge = size_t(1) << 50;
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](huge, std::nothrow), nullptr);
    EXPECT_EQ(::operator new(huge, std::align_val_t(64), std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](huge, std::align_val_t(4096), std::nothrow), nullptr);
    ASSERT_EQ(m_messages.size(), 4u);
    for (const std::string& m : m_messages)
        EXPECT_EQ(m, "Memory allocation failed: Attempting to allocate 1125899906842624 bytes\n");
    // An ordinary nothrow request still succeeds afterwards.
    void* p = ::operator new(64, std::align_val_t(64), std::nothrow);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    ::operator delete(p, std::align_val_t(64));
    EXPECT_THROW((void)::operator new(huge), Raised);
    EXPECT_THROW((void)::operator new[](huge, std::align_val_t(64)), Raised);
    // Four nothrow reports plus these two; the successful 64-byte request added none.
    EXPECT_EQ(m_messages.size(), 6u);
}

// An alignment of 256 exceeds what plain operator new guarantees, so new and delete pick the
// align_val_t overloads. The 300 bytes are padded to a size of 512.
struct alignas(256) Wide {
    uint8_t bytes[300];
};

TEST_F(Operators, OverAlignedTypes) {
    Wide* w = new Wide;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 256, 0u);
    EXPECT_EQ(w->bytes[299], 0);
    delete w;
    Wide* many = new Wide[3];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(many) % 256, 0u);
    delete[] many;
    EXPECT_THROW((void)::operator new(size_t(1) << 50, std::align_val_t(64)), std::bad_alloc);
    EXPECT_EQ(m_messages.size(), 1u);
}

TEST_F(Operators, StandardContainersWork) {
    std::map<int, std::string> m;
    for (int i = 0; i < 2000; ++i) m[i] = std::string(size_t(i % 50), 'x');
    size_t total = 0;
    for (auto& [k, v] : m) total += v.size();
    // Lengths run 0 to 49 and repeat 40 times; each round sums to 1225, so the total is 49000.
    EXPECT_EQ(total, size_t(2000 / 50) * (49 * 50 / 2));
    delete static_cast<int*>(nullptr);
}

}  // namespace
