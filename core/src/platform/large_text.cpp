#include "platform/large_text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tarnwick::platform {
namespace {

// Below two huge pages the room seldom holds one whole aligned huge page.
// Room this large is a mapping of the C library's own, unmapped with the
// text, or heap memory the text fills: the advice makes no page resident
// that the text leaves untouched, bar the end of its last huge page.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kAdvisedFrom = 2 * kHugePage;

void advise_huge_pages([[maybe_unused]] char* data, [[maybe_unused]] std::size_t size) {
#ifdef MADV_HUGEPAGE
  // Only whole pages inside the room: the allocator's own bytes around it
  // stay as they are.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

void reserve_large(std::string& text, std::size_t size) {
  if (size <= text.capacity()) return;
  if (size < kAdvisedFrom) {
    text.reserve(size);
    return;
  }
  // Advised before anything is written to it: pages already faulted in stay
  // small. Hence a room of its own, the old contents copied in afterwards.
  std::string room;
  room.reserve(size);
  advise_huge_pages(room.data(), room.capacity());
  room.append(text);
  text.swap(room);
}

}  // namespace tarnwick::platform
