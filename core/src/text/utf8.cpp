#include "text/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace tarnwick::text {
namespace {

// One step of decoding at a position: a scalar value of `length` bytes, the
// maximal subpart of an ill-formed sequence, or an unfinished character that
// runs to the end of the input.
struct Step {
  enum Kind : std::uint8_t { kScalar, kInvalid, kIncomplete };
  Kind kind;
  std::size_t length;
};

Step decode_step(std::string_view s, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(s[i]);
  if (lead < 0x80) return {Step::kScalar, 1};
  // The second byte's range is narrower after E0, ED, F0 and F4: that is what
  // rules out overlong forms, surrogates and values above U+10FFFF.
  std::size_t trailing = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {Step::kInvalid, 1};
  }
  std::size_t length = 1;
  for (std::size_t k = 0; k < trailing; ++k) {
    if (i + length == s.size()) return {Step::kIncomplete, length};
    const auto byte = static_cast<std::uint8_t>(s[i + length]);
    if (byte < low || byte > high) return {Step::kInvalid, length};
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return {Step::kScalar, length};
}

// Appends the lossy decoding of `bytes` to `out`, except for an unfinished
// character at the very end, whose size is returned (0 when there is none).
std::size_t append_lossy(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto defect = find_utf8_defect(bytes);
    if (!defect) {
      out.append(bytes);
      return 0;
    }
    out.append(bytes.substr(0, defect->valid_up_to));
    if (defect->is_incomplete_end()) return bytes.size() - defect->valid_up_to;
    out.append(kReplacementCharacter);
    bytes.remove_prefix(defect->valid_up_to + defect->length);
  }
  return 0;
}

}  // namespace

std::optional<Utf8Defect> find_utf8_defect(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step step = decode_step(bytes, i);
    switch (step.kind) {
      case Step::kScalar:
        i += step.length;
        break;
      case Step::kInvalid:
        return Utf8Defect{i, step.length};
      case Step::kIncomplete:
        return Utf8Defect{i, 0};
    }
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !find_utf8_defect(bytes); }

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  if (append_lossy(out, bytes) != 0) out.append(kReplacementCharacter);
  return out;
}

std::string Utf8StreamDecoder::feed(std::string_view chunk) {
  std::string out;
  if (pending_size_ != 0) {
    // Finish the held character with the first bytes of the chunk; no
    // character is longer than four bytes.
    char joined[4];
    std::copy_n(pending_, pending_size_, joined);
    const std::size_t taken = std::min(chunk.size(), sizeof joined - pending_size_);
    std::copy_n(chunk.data(), taken, joined + pending_size_);
    const std::string_view head(joined, pending_size_ + taken);
    const Step step = decode_step(head, 0);
    if (step.kind == Step::kIncomplete) {
      std::copy_n(head.data(), head.size(), pending_);
      pending_size_ = head.size();
      return out;
    }
    if (step.kind == Step::kScalar) {
      out.append(head.substr(0, step.length));
    } else {
      out.append(kReplacementCharacter);
    }
    // The held bytes were a well-formed beginning, so the step covers them all.
    chunk.remove_prefix(step.length - pending_size_);
    pending_size_ = 0;
  }
  const std::size_t tail = append_lossy(out, chunk);
  std::copy_n(chunk.data() + chunk.size() - tail, tail, pending_);
  pending_size_ = tail;
  return out;
}

std::string Utf8StreamDecoder::finish() {
  if (pending_size_ == 0) return {};
  pending_size_ = 0;
  return std::string(kReplacementCharacter);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    i += static_cast<std::uint8_t>(text[i]) < 0x80 ? 1 : decode_step(text, i).length;
  }
  return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < max_scalars && i < text.size(); ++count) {
    i += static_cast<std::uint8_t>(text[i]) < 0x80 ? 1 : decode_step(text, i).length;
  }
  return text.substr(0, i);
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (index > 0 && (static_cast<std::uint8_t>(text[index]) & 0xC0) == 0x80) --index;
  return index;
}

}  // namespace tarnwick::text
