// What the memory hands out: a note, a search hit, an embedding vector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text/date_time.hpp"

namespace tarnwick::memory {

// One embedding: the floats of a vector, in element order.
using Embedding = std::vector<float>;

// A note: its row id in `memories` (the `#N` the model sees), its text and
// when it was first remembered.
struct MemoryRecord {
  std::int64_t id = 0;
  std::string content;
  UtcDateTime created_at;

  bool operator==(const MemoryRecord&) const = default;
};

// A search result. `score`: larger is better; for a keyword hit the negated
// bm25 rank, for a vector hit 1 - cosine distance. `keyword` tells which
// search found it.
struct MemoryHit {
  std::int64_t id = 0;
  std::string content;
  UtcDateTime created_at;
  float score = 0;
  bool keyword = false;

  bool operator==(const MemoryHit&) const = default;
};

}  // namespace tarnwick::memory
