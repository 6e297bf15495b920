// Per-thread reuse of memory that every relayed request takes and gives back: an outbound
// exchange and the text of its request head are each over a kilobyte, past the allocator's
// fast size classes, where one allocation costs several times what a small one does. A block
// kept here is handed out again by the same thread, still warm in its cache.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace corvane::relay {

namespace detail {

// Trivially destructible, so still readable while other thread-local objects are destroyed
// after the cache they belong to.
template <class Cache>
bool& cacheGone() noexcept {
  thread_local bool gone = false;
  return gone;
}

template <std::size_t Size, std::size_t Keep>
struct BlockCache {
  void* blocks[Keep];
  std::size_t n = 0;
  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    while (n > 0) ::operator delete(blocks[--n]);
    cacheGone<BlockCache>() = true;
  }
};

}  // namespace detail

/// An allocator that keeps up to `Keep` freed single objects per thread and size for the next
/// allocation of that size on the same thread. Arrays go straight to the global allocator.
/// Blocks may be freed on another thread than the one that took them; they then stay there.
template <class T, std::size_t Keep = 128>
class RecyclingAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = RecyclingAllocator<U, Keep>;
  };

  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U, Keep>& /*other*/) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned types need an aligned allocation");
    if (n == 1 && !detail::cacheGone<Cache>()) {
      Cache& c = cache();
      if (c.n > 0) return static_cast<T*>(c.blocks[--c.n]);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && !detail::cacheGone<Cache>()) {
      Cache& c = cache();
      if (c.n < Keep) {
        c.blocks[c.n++] = p;
        return;
      }
    }
    ::operator delete(p);
  }

  /// Blocks this thread keeps for objects of T's size (for tests).
  static std::size_t Kept() noexcept { return detail::cacheGone<Cache>() ? 0 : cache().n; }

  template <class U>
  friend bool operator==(const RecyclingAllocator& /*a*/, const RecyclingAllocator<U, Keep>& /*b*/) noexcept {
    return true;
  }

 private:
  using Cache = detail::BlockCache<sizeof(T), Keep>;
  static Cache& cache() noexcept {
    thread_local Cache c;
    return c;
  }
};

/// Strings whose room is kept per thread for reuse: Give hands one back (up to `Keep` are
/// kept, only those with at least `MinRoom` bytes of room), Take returns a kept one, cleared,
/// or an empty string.
template <std::size_t Keep = 128, std::size_t MinRoom = 512>
class SpareStrings {
 public:
  static std::string Take() noexcept {
    if (detail::cacheGone<Store>()) return {};
    Store& s = store();
    if (s.n == 0) return {};
    std::string out = std::move(s.items[--s.n]);
    out.clear();
    return out;
  }

  static void Give(std::string&& text) noexcept {
    if (text.capacity() < MinRoom || detail::cacheGone<Store>()) return;
    Store& s = store();
    if (s.n < Keep) s.items[s.n++] = std::move(text);
  }

  /// Strings this thread keeps (for tests).
  static std::size_t Kept() noexcept { return detail::cacheGone<Store>() ? 0 : store().n; }

 private:
  struct Store {
    std::string items[Keep];
    std::size_t n = 0;
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() { detail::cacheGone<Store>() = true; }
  };
  static Store& store() noexcept {
    thread_local Store s;
    return s;
  }
};

}  // namespace corvane::relay
