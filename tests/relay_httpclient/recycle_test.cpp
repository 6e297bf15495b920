#include "relay/recycle.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

// Distinct sizes per test, so that no test sees another's kept blocks.
template <std::size_t N>
struct Blob {
  std::array<char, N> bytes{};
};

TEST(RecyclingAllocator, HandsFreedBlocksOutAgainUpToItsLimit) {
  using A = RecyclingAllocator<Blob<1500>, 4>;
  A a;
  Blob<1500>* first = a.allocate(1);
  a.deallocate(first, 1);
  EXPECT_EQ(A::Kept(), 1u);
  Blob<1500>* again = a.allocate(1);
  EXPECT_EQ(again, first);
  EXPECT_EQ(A::Kept(), 0u);

  std::vector<Blob<1500>*> many;
  for (int i = 0; i < 6; ++i) many.push_back(a.allocate(1));
  for (auto* p : many) a.deallocate(p, 1);
  a.deallocate(again, 1);
  EXPECT_EQ(A::Kept(), 4u);  // the rest went back to the global allocator

  // Arrays are never kept.
  Blob<1500>* arr = a.allocate(2);
  a.deallocate(arr, 2);
  EXPECT_EQ(A::Kept(), 4u);

  // Through a shared pointer, the block kept is the one of the object with its counts.
  using Shared = RecyclingAllocator<Blob<1700>, 4>;
  const void* where = nullptr;
  {
    auto sp = std::allocate_shared<Blob<1700>>(Shared());
    where = sp.get();
  }
  auto sp2 = std::allocate_shared<Blob<1700>>(Shared());
  EXPECT_EQ(static_cast<const void*>(sp2.get()), where);
}

// A block freed on another thread stays with that thread, and a thread's kept blocks are freed
// when it ends (the sanitizer build reports them otherwise), also those freed by its own
// thread-local objects after the cache itself is gone.
TEST(RecyclingAllocator, BlocksStayWithTheThreadThatFreedThemAndGoWithIt) {
  using A = RecyclingAllocator<Blob<1900>, 8>;
  Blob<1900>* p = A().allocate(1);
  std::size_t keptThere = 0;
  std::thread t([&] {
    struct FreesLate {
      Blob<1900>* block = nullptr;
      ~FreesLate() { A().deallocate(block, 1); }
    };
    // Made before the cache, so destroyed after it.
    thread_local FreesLate late;
    late.block = A().allocate(1);
    A().deallocate(p, 1);
    keptThere = A::Kept();
  });
  t.join();
  EXPECT_EQ(keptThere, 1u);
  EXPECT_EQ(A::Kept(), 0u);
}

TEST(SpareStrings, KeepsRoomyStringsClearedAndUpToItsLimit) {
  using S = SpareStrings<2, 512>;
  std::string big(1200, 'x');
  const char* room = big.data();
  S::Give(std::move(big));
  S::Give(std::string(100, 'y'));  // too small to be worth keeping
  EXPECT_EQ(S::Kept(), 1u);
  std::string taken = S::Take();
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(taken.data(), room);
  EXPECT_GE(taken.capacity(), 1200u);
  EXPECT_TRUE(S::Take().empty());

  for (int i = 0; i < 3; ++i) S::Give(std::string(600, 'z'));
  EXPECT_EQ(S::Kept(), 2u);
}

}  // namespace
}  // namespace corvane::relay
