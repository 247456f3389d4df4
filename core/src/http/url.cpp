// The basic URL parser of the WHATWG URL Standard, without a base URL and
// without a state override, as one state machine over the input's bytes.
// Every delimiter is ASCII and every byte of a multi-byte UTF-8 character is
// percent-encoded by every encode set, so walking bytes gives the same result
// as walking code points.
#include "http/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <memory>

namespace tarnwick::http {
namespace {

// Lies outside 0 to 255, the range of an input byte read as unsigned char, so even a zero or 0xFF
// byte cannot be mistaken for the end of the input.
constexpr int kEof = -1;

constexpr const char* kRelativeWithoutBase = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainCharacter = "invalid domain character";
constexpr const char* kInvalidIdna = "invalid international domain name";

using Failure = std::unexpected<std::string>;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// The -1 covers kEof as well as other characters, so parse_ipv6 can scan hex digits up to the end
// without a separate bounds test.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-encode sets, innermost first; each contains the one before.
bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7e; }
// "#" is absent because a fragment runs to the end of the input, and a second "#" stays in it as
// written.
bool in_fragment_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
// The backquote is not in this set; in_path_set adds it again for paths.
bool in_query_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) {
  return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}';
}
bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
         (b >= '[' && b <= '^') || b == '|';
}

using EncodeSet = bool (*)(unsigned char);

// None of the sets holds "%", so escapes already in the input pass through unchanged: "%41" stays
// "%41", and a lone "%" stays too. A two-byte "é" becomes "%C3%A9", one escape for each byte.
void percent_encode(std::string& out, unsigned char b, EncodeSet set) {
  if (set(b)) {
    out += fmt::format("%{:02X}", b);
  } else {
    out += static_cast<char>(b);
  }
}

std::string percent_encode_all(std::string_view text, EncodeSet set) {
  std::string out;
  for (char c : text) percent_encode(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The index i + 2 must exist, so a cut-off "%4" at the end is copied as it is. Decoding is a
    // single pass: "%2541" gives "%41", which is not decoded again.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char b) {
  switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// "%" is refused here but not in the host set above. An opaque host keeps its escapes, while a
// domain has been decoded before this check, so a "%" left in it is literal.
bool is_forbidden_domain_code_point(unsigned char b) {
  return is_forbidden_host_code_point(b) || b <= 0x1f || b == '%' || b == 0x7f;
}

// The one table behind three decisions: which schemes are special, which explicit port the parser
// drops, and what port_or_default falls back to.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  // "file" is special but has no default port, so it has to be named separately.
  return default_port(scheme).has_value() || scheme == "file";
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}
// The path buffer keeps escapes as they were written, so a dot spelled "%2e" or "%2E" has to be
// recognised here as well.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// --- Hosts -----------------------------------------------------------------

// An IPv4 part: decimal, octal after a leading "0", hex after "0x". Values
// beyond 32 bits are clamped; they only need to compare as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is no number, so "1..2" fails as an address. "0x" with nothing after it is
  // different: it counts as zero below.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // Both prefix tests need two characters, so a plain "0" stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Clamping at every digit keeps the product far below 64 bits however long the input is, and
    // 2^40 still exceeds the largest limit parse_ipv4 tests, 2^32.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// The result holds at least one part, which lets callers use back() without a test: "" gives one
// empty part, and "1.2." gives "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Decides whether parse_host must treat the domain as an IPv4 address. Once this is true, a failed
// IPv4 parse refuses the URL and the text is not kept as a name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Catches digits that are not a valid number: "a.09" is bad octal, yet it must count as numeric
  // so that parse_ipv4 refuses it. The call below adds the hex forms, such as "0x1f".
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<Ipv4Address, std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return Failure(kInvalidIpv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Failure(kInvalidIpv4);
  }
  // The last part fills all the bytes the others leave. For "1.2.3" there are three numbers, so
  // the limit is 2^16 and the 3 covers two bytes, giving 1.2.0.3.
  std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return Failure(kInvalidIpv4);
  std::uint64_t value = numbers.back();
  // Each earlier number goes to its own byte from the top: in "1.2.3" the 1 is shifted by 24 bits
  // and the 2 by 16.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return Ipv4Address{static_cast<std::uint32_t>(value)};
}

// Fills the eight pieces from left to right and remembers in compress the index just after a "::".
// Pieces read after that point are moved to the right end once the input is used up.
std::expected<Ipv6Address, std::string> parse_ipv6(std::string_view input) {
  Ipv6Address address;
  auto& pieces = address.pieces;
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  if (at(0) == ':') {
    // An address may start with "::" but not with a single colon.
    if (at(1) != ':') return Failure(kInvalidIpv6);
    pointer = 2;
    compress = ++piece;
  }
  while (at(pointer) != kEof) {
    if (piece == 8) return Failure(kInvalidIpv6);
    if (at(pointer) == ':') {
      // A second "::" would leave the number of zero pieces undecided, so only one is accepted.
      if (compress) return Failure(kInvalidIpv6);
      ++pointer;
      // The "::" takes up one piece itself, so it stands for at least one zero piece.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_value(at(pointer)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // A dotted-decimal IPv4 tail fills the last two pieces.
      if (length == 0) return Failure(kInvalidIpv6);
      // The digits were read as hex but belong to a decimal number, so the pointer returns to the
      // first of them.
      pointer -= length;
      // The tail needs two free pieces, so it can start at index 6 at the latest.
      if (piece > 6) return Failure(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> v4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return Failure(kInvalidIpv6);
          }
        }
        if (!is_digit(at(pointer))) return Failure(kInvalidIpv6);
        while (is_digit(at(pointer))) {
          unsigned number = static_cast<unsigned>(at(pointer) - '0');
          if (!v4_piece) {
            v4_piece = number;
          } else if (*v4_piece == 0) {
            return Failure(kInvalidIpv6);
          } else {
            v4_piece = *v4_piece * 10 + number;
          }
          if (*v4_piece > 255) return Failure(kInvalidIpv6);
          ++pointer;
        }
        // Two decimal numbers share one piece: 1 and then 2 give 0x0102. The index moves on after
        // the second and the fourth number.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return Failure(kInvalidIpv6);
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end, as in "1:", promises a piece that never comes. In "1::" the
      // second colon follows, and the top of the loop handles it.
      if (at(pointer) == kEof) return Failure(kInvalidIpv6);
    } else if (at(pointer) != kEof) {
      return Failure(kInvalidIpv6);
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Counts the pieces read after the "::" and swaps them to the end, last one first. For "1::2",
    // compress is 2 and piece is 3, so one swap moves the 2 from index 2 to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without a "::", all eight pieces must be written out.
    return Failure(kInvalidIpv6);
  }
  return address;
}

// ICU's UTS #46 processor with the URL Standard's flags: CheckBidi and
// CheckJoiners on, nontransitional, UseSTD3ASCIIRules off. Immutable and
// shareable between threads once opened.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    // A failed open is kept for the life of the process: later calls get the same null, and
    // domain_to_ascii then refuses each domain.
    if (U_FAILURE(status)) idna = nullptr;
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(idna, &uidna_close);
  }();
  return instance.get();
}

// "domain to ASCII" with beStrict false: CheckHyphens and VerifyDnsLength are
// off, so ICU's reports of hyphen placement, empty labels and lengths are not
// failures here.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  // ICU takes the length as a 32-bit signed integer, so a longer domain has to be refused before
  // the cast.
  if (idna == nullptr || domain.size() > 0x7fffffff) return Failure(kInvalidIdna);
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                     UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                     UIDNA_ERROR_HYPHEN_3_4;
  // A first guess at the size. If it is too small, ICU reports the length it needs and the second
  // attempt uses exactly that.
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &info,
                                            &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // ICU reports processing problems in info.errors while status may still show success, so both
    // have to be checked.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return Failure(kInvalidIdna);
    out.resize(static_cast<std::size_t>(length));
    // A domain that was not empty can still map to nothing, for instance one made only of soft
    // hyphens. Empty labels are ignored above, so this case needs its own test.
    if (out.empty()) return Failure(kInvalidIdna);
    return out;
  }
  return Failure(kInvalidIdna);
}

std::expected<UrlHost, std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return Failure(kInvalidDomainCharacter);
    }
  }
  UrlHost host;
  host.kind = input.empty() ? UrlHost::Kind::Empty : UrlHost::Kind::Opaque;
  // Escapes in an opaque host are neither decoded nor checked, and letter case is kept; only
  // control and non-ASCII bytes are encoded.
  host.name = percent_encode_all(input, in_c0_control_set);
  return host;
}

// The caller passes is_opaque for schemes that are not special. Brackets are tested first, so an
// IPv6 address is read the same way for every scheme.
std::expected<UrlHost, std::string> parse_host(std::string_view input, bool is_opaque) {
  UrlHost host;
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return Failure(kInvalidIpv6);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return Failure(v6.error());
    host.kind = UrlHost::Kind::Ipv6;
    host.address = *v6;
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);
  // Undecodable bytes reach ICU as they are and fail there as U+FFFD would.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return Failure(ascii.error());
  // The check follows decoding and mapping because either can bring a delimiter to light: "a%2Fb"
  // has become "a/b" by now and is refused here.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return Failure(kInvalidDomainCharacter);
    }
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return Failure(v4.error());
    host.kind = UrlHost::Kind::Ipv4;
    host.address = *v4;
    return host;
  }
  host.kind = UrlHost::Kind::Domain;
  host.name = std::move(*ascii);
  return host;
}

// --- The state machine -------------------------------------------------------

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Serves one input: run() moves the URL out, so each parse needs a new Parser. States pass text
// along in buffer_ and leave it empty when they are done, except where a drive letter is handed
// from FileHost to Path.
class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)) {}

  std::expected<Url, std::string> run() {
    for (;;) {
      int c = at(pointer_);
      // The end of the input is also passed to step(), as kEof, which is where the last state
      // stores what it has buffered.
      if (auto failure = step(c)) return Failure(std::move(*failure));
      // Tested after the step, because a state may have moved the pointer back at the end of the
      // input. The next state then gets to see kEof too.
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  int next() const { return at(pointer_ + 1); }
  bool special() const { return is_special_scheme(url_.scheme); }
  // A backslash ends the authority only for special schemes, where it acts like a slash; elsewhere
  // it is an ordinary character at this point.
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }

  // The state reads the current character again.
  void reprocess_in(State state) {
    // run() adds one after each step, so stepping back by one makes the new state see the same
    // character, or kEof again.
    state_ = state;
    --pointer_;
  }
  // "?" starts the query and "#" the fragment; false for any other character.
  bool begin_query_or_fragment(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else {
      return false;
    }
    return true;
  }

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 &&
        is_normalized_windows_drive_letter(url_.path[0])) {
      return;
    }
    if (!url_.path.empty()) url_.path.pop_back();
  }

  // One character in the current state; a reason when the URL is refused.
  std::optional<std::string> step(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (!is_alpha(c)) return kRelativeWithoutBase;
        buffer_ += ascii_lower(c);
        state_ = State::Scheme;
        return std::nullopt;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(c);
        } else if (c == ':') {
          url_.scheme = std::move(buffer_);
          // A moved-from string has an unspecified value, so it is cleared before the next state
          // appends to it.
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (next() == '/') {
            // The slash just seen is skipped here, so the next state looks at the character after
            // it: another "/" starts an authority, anything else a path.
            state_ = State::PathOrAuthority;
            ++pointer_;
          } else {
            // No slash follows the colon, so the rest is kept as one opaque string.
            // "localhost:8080" lands here, with the scheme "localhost" and the path "8080".
            url_.opaque_path.emplace();
            state_ = State::OpaquePath;
          }
        } else {
          return kRelativeWithoutBase;
        }
        return std::nullopt;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && next() == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          reprocess_in(State::SpecialAuthorityIgnoreSlashes);
        }
        return std::nullopt;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') reprocess_in(State::Authority);
        return std::nullopt;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          reprocess_in(State::Path);
        }
        return std::nullopt;

      case State::Authority:
        if (c == '@') {
          // Another "@" shows that the previous one belonged to the credentials. In "a@b@host" the
          // username is first "a", then "%40b" is appended, which gives "a%40b".
          if (at_sign_seen_) buffer_ = "%40" + buffer_;
          at_sign_seen_ = true;
          for (char b : buffer_) {
            // Only the first colon separates username from password. Later ones belong to the
            // password and are encoded as "%3A".
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? url_.password : url_.username,
                           static_cast<unsigned char>(b), in_userinfo_set);
          }
          // From here the buffer holds only the raw bytes after this "@", so its size equals the
          // distance the pointer has to go back to reach the host.
          buffer_.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen_ && buffer_.empty()) return kEmptyHost;
          // Back to the start of the host, which the host state reads again.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::Host:
        // Colons within brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return kEmptyHost;
          auto host = parse_host(buffer_, !special());
          if (!host) return host.error();
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::Port;
        } else if (ends_authority(c)) {
          // Leaves the delimiter for PathStart, which needs to see whether it is a slash, "?", "#"
          // or the end.
          --pointer_;
          if (special() && buffer_.empty()) return kEmptyHost;
          auto host = parse_host(buffer_, !special());
          if (!host) return host.error();
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::Port:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (ends_authority(c)) {
          // A colon with no digits after it is accepted and leaves the port unset.
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit also keeps port from overflowing on long input, while
              // leading zeros stay harmless: "00080" is 80.
              if (port > 65535) return kInvalidPort;
            }
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          reprocess_in(State::PathStart);
        } else {
          return kInvalidPort;
        }
        return std::nullopt;

      case State::File:
      case State::FileSlash:
        if (state_ == State::File) url_.host = UrlHost{};
        if (c == '/' || c == '\\') {
          state_ = state_ == State::File ? State::FileSlash : State::FileHost;
        } else {
          reprocess_in(State::Path);
        }
        return std::nullopt;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          // As in the host state, the delimiter is read again, here by Path or PathStart.
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/x": the drive letter is the first path segment, and
            // the buffer carries it into the path state.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host = UrlHost{};
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buffer_, false);
            if (!host) return host.error();
            // ICU has lowercased the name by now, so "LOCALHOST" matches too and is replaced by
            // the default host.
            if (host->kind == UrlHost::Kind::Domain && host->name == "localhost") {
              host = UrlHost{};
            }
            url_.host = std::move(*host);
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (!begin_query_or_fragment(c) && c != kEof) {
          state_ = State::Path;
          if (c != '/') --pointer_;
        }
        return std::nullopt;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            // A dot segment at the end leaves an empty segment to keep the trailing slash:
            // "/a/b/.." becomes "/a/". When a slash follows, the next segment supplies the ending
            // itself.
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot_segment(buffer_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
              // The older spelling "C|" is stored as "C:", which shorten_path relies on. "|" is
              // not in the path set, so the buffer still holds exactly two characters here.
              buffer_[1] = ':';
            }
            url_.path.push_back(std::move(buffer_));
          }
          buffer_.clear();
          begin_query_or_fragment(c);
        } else {
          percent_encode(buffer_, static_cast<unsigned char>(c), in_path_set);
        }
        return std::nullopt;

      case State::OpaquePath:
        if (!begin_query_or_fragment(c) && c != kEof) {
          // Dot segments are not resolved in an opaque path, and spaces stay as they are.
          percent_encode(*url_.opaque_path, static_cast<unsigned char>(c), in_c0_control_set);
        }
        return std::nullopt;

      case State::Query:
        // The query is collected raw and encoded in one go at its end. Special schemes also encode
        // the apostrophe, so "it's" becomes "it%27s".
        if (c == '#' || c == kEof) {
          *url_.query += percent_encode_all(buffer_,
                                            special() ? in_special_query_set : in_query_set);
          buffer_.clear();
          begin_query_or_fragment(c);
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::Fragment:
        if (c != kEof) percent_encode(*url_.fragment, static_cast<unsigned char>(c), in_fragment_set);
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::string input_;
  // Signed, because states step it backwards and compare or index with the result.
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::SchemeStart;
  // The text collected for the current state: raw bytes for the authority, host, port and query,
  // but already encoded bytes in the path state.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
};

// Leading and trailing C0 controls and spaces go, and every tab and newline
// anywhere.
std::string preprocess(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::string UrlHost::serialize() const {
  switch (kind) {
    case Kind::Ipv4:
    case Kind::Ipv6:
      // parse_host strips the brackets before parsing, so they are put back here; without them the
      // address's colons would read as a port separator.
      return kind == Kind::Ipv6 ? "[" + to_url_text(std::get<Ipv6Address>(address)) + "]"
                                : to_string(address);
    case Kind::Domain:
    case Kind::Opaque:
      return name;
    case Kind::Empty:
      return {};
  }
  return {};
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_default() const {
  // Empty when no port is stored and the scheme has no default, which includes "file".
  return port ? port : default_port(scheme);
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->serialize();
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "web+x:/.//p" from reading back as a host.
    out += "/.";
  }
  if (opaque_path) {
    out += *opaque_path;
  } else {
    // Each segment brings its own leading slash, so "a" followed by an empty segment gives "/a/",
    // and a path without segments gives nothing.
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// The error is a short fixed reason and does not contain any of the input.
std::expected<Url, std::string> parse_url(std::string_view input) {
  return Parser(preprocess(input)).run();
}

}  // namespace tarnwick::http
