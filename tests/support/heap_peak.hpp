// The most heap a stretch of a test had in use at once, beyond what was in
// use when it began: counted through the sanitizer's allocator hooks in a
// sanitizer build (its runtime owns operator new there), else through the
// global operator new and delete (every standard container and string
// allocates through them).
//
// Include this in exactly one source of a test binary: it installs the hooks,
// or replaces the global operator new and delete, for the whole binary.
#pragma once

#include <atomic>
#include <cstddef>

#include "heap_in_use.hpp"

#ifdef QX_TEST_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>

#include <cstdlib>
#include <new>
#endif

namespace qx_test {

namespace heap_peak_detail {
inline std::atomic<long long> in_use{0};
inline std::atomic<long long> peak{0};

inline void taken(std::size_t size) noexcept {
  const auto bytes = static_cast<long long>(size);
  const long long now = in_use.fetch_add(bytes) + bytes;
  long long seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

inline void given_back(std::size_t size) noexcept { in_use.fetch_sub(static_cast<long long>(size)); }

#ifdef QX_TEST_SANITIZER_HEAP
inline void on_malloc(const volatile void*, std::size_t size) { taken(size); }
inline void on_free(const volatile void* p) {
  if (p != nullptr) given_back(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}
inline const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#else
// Not inlined: the compiler would pair a `new` with the free() inside and
// warn of a mismatch.
[[gnu::noinline]] inline void* counted(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) taken(malloc_usable_size(p));
  return p;
}

[[gnu::noinline]] inline void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  given_back(malloc_usable_size(p));
  std::free(p);
}
#endif
}  // namespace heap_peak_detail

// HeapPeak peak;  ...  EXPECT_LT(peak.bytes(), limit);
class HeapPeak {
public:
  HeapPeak() : start_(heap_peak_detail::in_use.load()) { heap_peak_detail::peak.store(start_); }
  long long bytes() const { return heap_peak_detail::peak.load() - start_; }

private:
  long long start_;
};

}  // namespace qx_test

#ifndef QX_TEST_SANITIZER_HEAP
void* operator new(std::size_t size) {
  if (void* p = qx_test::heap_peak_detail::counted(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return qx_test::heap_peak_detail::counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return qx_test::heap_peak_detail::counted(size);
}
void operator delete(void* p) noexcept { qx_test::heap_peak_detail::uncounted(p); }
void operator delete[](void* p) noexcept { qx_test::heap_peak_detail::uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { qx_test::heap_peak_detail::uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { qx_test::heap_peak_detail::uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { qx_test::heap_peak_detail::uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { qx_test::heap_peak_detail::uncounted(p); }
#endif
