#include "helper/memory.h"

#include <unistd.h>  // names the C library (__GLIBC__)

// mallopt, its settings and a heap grown by sbrk are glibc's; with another
// C library the heap stays as that library lays it out.
#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#endif

namespace qorvane {

#if defined(__GLIBC__)

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

constexpr size_t kHugePage = size_t{2} << 20;
// What the heap grows by at once; only what is touched becomes resident.
constexpr size_t kHeapReserve = size_t{256} << 20;

}  // namespace

void use_huge_page_heap() {
  if (kOwnAllocator) return;  // a sanitizer's allocator has no such heap
  // Large texts (provider files of up to 16 MiB and more) come from the
  // heap too, and nothing is given back before the process ends.
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) == 0 || mallopt(M_TRIM_THRESHOLD, INT32_MAX) == 0 ||
      mallopt(M_TOP_PAD, static_cast<int>(kHeapReserve)) == 0)
    return;
  // One allocation larger than what the heap has free grows it by the pad.
  void* probe = std::malloc(1 << 20);
  if (probe == nullptr) return;
  auto start = reinterpret_cast<uintptr_t>(probe);
  auto end = reinterpret_cast<uintptr_t>(sbrk(0));
  std::free(probe);
  // Only when the probe came from the grown heap (not from a mapping).
  if (end <= start || end - start > kHeapReserve + (size_t{4} << 20)) return;
  uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

#else

void use_huge_page_heap() {}

#endif

}  // namespace qorvane
