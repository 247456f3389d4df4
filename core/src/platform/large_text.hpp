// Room for a long text that is written once and handed on whole (an answer
// of tens of megabytes on its way to the page).
#pragma once

#include <cstddef>
#include <string>

namespace tarnwick::platform {

// Makes `text` hold at least `size` bytes without growing, its contents kept
// (as std::string::reserve). Room of several megabytes is also asked to be
// backed by huge pages, where the kernel offers them: a fresh buffer is
// faulted in as it is first written, and in 4 KiB pages the faults of tens of
// megabytes cost more than writing the bytes. The request is a hint: room the
// kernel backs otherwise is room all the same. Throws std::bad_alloc as
// reserve does.
void reserve_large(std::string& text, std::size_t size);

}  // namespace tarnwick::platform
