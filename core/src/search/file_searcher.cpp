#include "search/file_searcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "text/line_feeds.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace tarnwick::search {
namespace {

constexpr std::size_t kReadSize = 128 * 1024;

void append_utf8(std::vector<char>& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 to UTF-8 over a stream cut anywhere, even inside a code unit or
// between the halves of a surrogate pair.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(bool big_endian) : big_endian_(big_endian) {}

  void feed(const char* data, std::size_t n, std::vector<char>& out) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!have_byte_) {
        byte_ = static_cast<unsigned char>(data[i]);
        have_byte_ = true;
        continue;
      }
      have_byte_ = false;
      const auto b = static_cast<unsigned char>(data[i]);
      unit(big_endian_ ? static_cast<char16_t>(byte_ << 8 | b)
                       : static_cast<char16_t>(b << 8 | byte_),
           out);
    }
  }

  void finish(std::vector<char>& out) {
    if (high_ != 0 || have_byte_) append_utf8(out, 0xFFFD);
    high_ = 0;
    have_byte_ = false;
  }

 private:
  void unit(char16_t u, std::vector<char>& out) {
    if (high_ != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (u - 0xDC00));
        high_ = 0;
        return;
      }
      append_utf8(out, 0xFFFD);  // a high surrogate left alone
      high_ = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }

  bool big_endian_;
  bool have_byte_ = false;
  unsigned char byte_ = 0;
  char16_t high_ = 0;
};

}  // namespace

FileSearcher::FileSearcher(const Pattern& pattern) : matcher_(pattern) {}

std::vector<LineHit> FileSearcher::search(int fd, std::size_t max_hits,
                                          const std::atomic<bool>* stop) {
  std::vector<LineHit> hits;
  if (max_hits == 0) return hits;
  enum class Encoding { Unknown, Utf8, Utf16 };
  Encoding encoding = Encoding::Unknown;
  std::optional<Utf16Decoder> utf16;

  std::size_t len = 0;           // bytes of text in buffer_
  std::size_t scan = 0;          // where the next line starts
  std::size_t counted = 0;       // line feeds before this offset are in `lines_before`
  std::uint64_t lines_before = 0;
  bool eof = false;

  auto append_text = [&](const std::vector<char>& text) {
    if (text.empty()) return;
    if (buffer_.size() < len + text.size()) buffer_.resize(len + text.size() + kReadSize);
    std::memcpy(buffer_.data() + len, text.data(), text.size());
    len += text.size();
  };
  // Cuts the text that came in from `from` on at its first NUL.
  auto take_text = [&](std::size_t from) {
    if (const void* nul = std::memchr(buffer_.data() + from, '\0', len - from)) {
      len = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer_.data());
      eof = true;
    }
  };

  while (!eof) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return hits;
    // Read the next block of bytes.
    std::vector<char>& target = encoding == Encoding::Utf16 ? raw_ : buffer_;
    const std::size_t at = encoding == Encoding::Utf16 ? 0 : len;
    if (target.size() < at + kReadSize) target.resize(std::max(at + kReadSize, target.size() * 2));
    const ssize_t n = ::read(fd, target.data() + at, kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hits;  // a read error ends this file only
    }
    const std::size_t old_len = len;
    if (n == 0) {
      eof = true;
      if (utf16) {
        std::vector<char> tail;
        utf16->finish(tail);
        append_text(tail);
      }
    } else if (encoding == Encoding::Utf16) {
      std::vector<char> decoded;
      utf16->feed(raw_.data(), static_cast<std::size_t>(n), decoded);
      append_text(decoded);
    } else {
      len += static_cast<std::size_t>(n);
    }

    if (encoding == Encoding::Unknown) {
      // The byte-order mark decides, once three bytes (or the whole file) are in.
      if (len < 3 && !eof) continue;
      const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
      if (len >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        std::memmove(buffer_.data(), buffer_.data() + 3, len - 3);
        len -= 3;
        encoding = Encoding::Utf8;
      } else if (len >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        utf16.emplace(b[0] == 0xFE);
        encoding = Encoding::Utf16;
        std::vector<char> decoded;
        utf16->feed(buffer_.data() + 2, len - 2, decoded);
        if (eof) utf16->finish(decoded);
        len = 0;
        append_text(decoded);
      } else {
        encoding = Encoding::Utf8;
      }
      take_text(0);
    } else {
      take_text(old_len);
    }

    // A small file is searched whole once its end is seen, so its lines need
    // no counting unless one matches.
    if (!eof && len < kReadSize) continue;
    // Search the whole lines in the buffer; at the end of the file, all of it.
    std::size_t end = len;
    if (!eof) {
      const void* nl = ::memrchr(buffer_.data() + scan, '\n', len - scan);
      if (nl == nullptr) continue;  // a line longer than what is in so far
      end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data()) + 1;
    }
    const std::string_view block(buffer_.data(), end);
    while (auto line = matcher_.next_line(block, scan)) {
      lines_before += text::count_line_feeds({buffer_.data() + counted, line->begin - counted});
      counted = line->begin;
      const std::string_view text = block.substr(line->begin, line->end - line->begin);
      if (!text::is_valid_utf8(text)) return hits;
      hits.push_back(LineHit{lines_before + 1, std::string(text::trim_end(text))});
      if (hits.size() == max_hits) return hits;
      scan = line->end + 1;
      if (scan >= end) break;
    }
    if (eof) break;  // no later line needs a number
    // Keep the unfinished last line for the next block.
    lines_before += text::count_line_feeds({buffer_.data() + counted, end - counted});
    std::memmove(buffer_.data(), buffer_.data() + end, len - end);
    len -= end;
    scan = 0;
    counted = 0;
  }
  return hits;
}

}  // namespace tarnwick::search
