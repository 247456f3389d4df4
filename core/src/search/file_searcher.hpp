// Searching one file for matching lines.
//
// The file is read sequentially through a reusable buffer (no memory mapping,
// no size limit; a line longer than the buffer grows it). The walk opens it
// (walker.hpp: no link followed, never blocking, regular files only).
//
// Text handling, in this order:
// - a UTF-8 byte-order mark is dropped; a file starting with a UTF-16 mark
//   (either byte order) is decoded to UTF-8 first, ill-formed units becoming
//   U+FFFD;
// - the first NUL byte ends the file: the text before it is searched as if
//   the file ended there, nothing after it;
// - lines end at "\n" and are numbered from 1; each is matched on its own
//   without its line feed, and reported once however many matches it holds,
//   with its trailing Unicode white space (a carriage return included) cut;
// - a matching line that is not valid UTF-8 ends the file's search there,
//   unreported, as does a read error; the lines found before stay.
//
// One FileSearcher per thread; it keeps its buffers between files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "search/pattern.hpp"

namespace tarnwick::search {

struct LineHit {
  std::uint64_t number = 0;  // from 1
  std::string text;          // valid UTF-8, trailing white space cut
};

class FileSearcher {
 public:
  explicit FileSearcher(const Pattern& pattern);

  // The first `max_hits` matching lines of the open file `fd`, read from its
  // current offset to its end; `fd` stays open. Gives up early, with what it
  // has, once `stop` (when given) is set.
  std::vector<LineHit> search(int fd, std::size_t max_hits,
                              const std::atomic<bool>* stop = nullptr);

 private:
  LineMatcher matcher_;
  std::vector<char> buffer_;  // text to search (decoded when the file is UTF-16)
  std::vector<char> raw_;     // bytes read from a UTF-16 file
};

}  // namespace tarnwick::search
