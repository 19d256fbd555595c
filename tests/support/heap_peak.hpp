// The most heap a stretch of a test had in use at once, beyond what was in
// use when it began, as the global operator new and delete count it (every
// standard container and string allocates through them).
//
// Include this in exactly one source of a test binary: it replaces the
// global operator new and delete of the whole binary.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace qx_test {

namespace heap_peak_detail {
inline std::atomic<long long> in_use{0};
inline std::atomic<long long> peak{0};

// Not inlined: the compiler would pair a `new` with the free() inside and
// warn of a mismatch.
[[gnu::noinline]] inline void* counted(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  const auto size_taken = static_cast<long long>(malloc_usable_size(p));
  const long long now = in_use.fetch_add(size_taken) + size_taken;
  long long seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

[[gnu::noinline]] inline void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  in_use.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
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
