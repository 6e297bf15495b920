// Throwing allocation for an executable linked with mimalloc. Its own operator new (mimalloc
// 2.0 built as C, as Debian ships it) cannot see std::set_new_handler and aborts when memory runs
// out; these replace it so that a failed allocation throws std::bad_alloc, which the process
// turns into a one-line message and exit status 1. The nothrow forms and every operator delete
// stay mimalloc's: they already return null, and they free what mi_malloc gives.
#include <cstddef>
#include <new>

#include <mimalloc.h>

namespace {

template <class Alloc>
void* allocateOrThrow(Alloc alloc) {
  for (;;) {
    if (void* p = alloc()) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t n) {
  return allocateOrThrow([n] { return mi_malloc(n); });
}

void* operator new[](std::size_t n) {
  return allocateOrThrow([n] { return mi_malloc(n); });
}

void* operator new(std::size_t n, std::align_val_t a) {
  return allocateOrThrow([n, a] { return mi_malloc_aligned(n, static_cast<std::size_t>(a)); });
}

void* operator new[](std::size_t n, std::align_val_t a) {
  return allocateOrThrow([n, a] { return mi_malloc_aligned(n, static_cast<std::size_t>(a)); });
}
