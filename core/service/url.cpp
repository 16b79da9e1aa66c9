// WHATWG URL parsing, restricted to the special schemes http and https (no base URL, no state
// override). The state machine is flattened into the steps that matter for those schemes.
#include "service/url.hpp"
#include "util/ascii.hpp"

#include "util/hex.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace zarvo::service {
namespace {

using util::Fail;
using ParseResult = util::Result<Url, std::string>;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Assumes `c` already passed is_ascii_hex; any other byte falls into the upper-case branch and
// yields a meaningless value, so every caller checks first.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
using util::ascii_lower;
using util::ascii_lowercase;
// ASCII-only case-insensitive comparison, used so that encoded dots match in either case, e.g.
// "%2E%2e" counts as a double dot.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Percent-encode sets, as predicates over one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// Each set is the one before it plus a few bytes: userinfo contains path, path contains query,
// while fragment branches off the C0 set. A predicate returning true means the byte gets
// percent-encoded.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

using util::percent_decode;
using util::percent_encode_into;

// Checked on the ASCII form of a domain. Every C0 control is forbidden through the default branch,
// as are space, DEL, '%' and the listed URL delimiters.
bool is_forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
    case '%': case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

// Always returns at least one element: "" gives one empty part, and "a.b." gives "a", "b" and an
// empty last part. Callers can therefore use back() without checking.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// IPv4 number parser: decimal, octal ("0" prefix) or hexadecimal ("0x" prefix). Values beyond
// 2^32 saturate; they fail the range checks anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part, such as the middle of "1..2", is not a number. A lone "0x" passes this check
  // and parses as 0 because the prefix is removed afterwards.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    // A leading zero followed by more digits means octal, so "010" is 8 and "08" fails; a lone "0"
    // stays decimal.
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : in) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    // Clamping keeps the uint64 from wrapping around on a long digit string, where it could land
    // back inside the valid range; the clamped value still fails every range check.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a host must be parsed as IPv4: its last label, ignoring one trailing dot, is all
// decimal digits or a valid "0x" number. So "foo.1." and "a.0x1f" go to parse_ipv4, where "foo"
// and "a" then fail, while "example.com" and "." stay domains.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         parse_ipv4_number(last).has_value();
}

util::Result<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed, as in "1.2.3.4."; a second one leaves an empty part that fails
  // below.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fail(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Fail(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Fail(std::string("invalid IPv4 address"));
  // All parts but the last are single bytes, and the last fills the remaining bytes. With n parts
  // it must therefore stay below 256^(5-n): with three parts the last is limited to 16 bits.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return Fail(std::string("invalid IPv4 address"));
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// Parses the text between the brackets into eight 16-bit pieces. piece_index is the next piece to
// fill, and compress is where "::" stood; pieces written from compress on are moved to the end
// afterwards. `at` yields -1 past the end, so reads never leave the input.
util::Result<std::string, std::string> parse_ipv6(std::string_view in) {
  const std::string error = "invalid IPv6 address";
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return Fail(error);
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    // A ninth piece is refused.
    if (piece_index == 8) return Fail(error);
    if (at(p) == ':') {
      // A single colon after a piece is consumed together with that piece, so a colon seen here is
      // the second of a pair; a second "::" is refused.
      if (compress != -1) return Fail(error);
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make one piece. A fifth digit is then neither '.', ':' nor the end,
    // and it fails below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // A dot means the digits just read start an embedded dotted IPv4 tail. The pointer goes back
    // over them and they are reread as decimal, two bytes per piece, so pieces 6 and 7 must still
    // be free.
    if (at(p) == '.') {
      if (length == 0) return Fail(error);
      p -= length;
      if (piece_index > 6) return Fail(error);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return Fail(error);
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return Fail(error);
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          // Leading zeros are refused: "01" fails, while a lone "0" is fine.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return Fail(error);
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return Fail(error);
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // Exactly four numbers are needed, and the tail must end the address, hence the break.
      if (numbers_seen != 4) return Fail(error);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A trailing single colon, as in "1::2:", fails.
      if (at(p) == -1) return Fail(error);
    } else if (at(p) != -1) {
      return Fail(error);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Pieces written after the "::" are moved to the end, last first. For "::1", compress is 1 and
  // piece_index 2, so one swap moves address[1] into address[7].
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::", all eight pieces must be given.
    return Fail(error);
  }

  // Serialisation: the first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  // Only a strictly longer run replaces the best one. For 1:0:0:2:0:0:0:3 the run at index 4 wins,
  // giving [1:0:0:2::3].
  for (int i = 0; i < 8;) {
    if (address[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) { best_start = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  // ignore0 skips the zero pieces inside the compressed run and is cleared at the first nonzero
  // piece after it.
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best_start == i) {
      // At index 0 the run needs both colons; elsewhere the previous piece already wrote one.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += util::to_hex(uint64_t{address[i]});
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Domain to ASCII: an all-ASCII domain is only lower-cased (as browsers and ada do, "xn--" labels
// included); anything else goes through UTS #46 processing (non-transitional) by libidn2.
util::Result<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool needs_idna = false;
  for (char c : domain) needs_idna = needs_idna || static_cast<unsigned char>(c) >= 0x80;
  if (!needs_idna) return ascii_lowercase(domain);
  char* output = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()),
                          reinterpret_cast<uint8_t**>(&output), IDN2_NONTRANSITIONAL);
  // libidn2 allocates the output, and it is freed on the failure path as well as after the copy
  // into `result`.
  if (rc != IDN2_OK || output == nullptr) {
    if (output) idn2_free(output);
    return Fail(std::string("invalid international domain name"));
  }
  std::string result(output);
  idn2_free(output);
  return ascii_lowercase(result);
}

// Bracketed input is IPv6. Anything else is percent-decoded, checked as UTF-8, converted to ASCII
// and then becomes either an IPv4 address or a domain. `kind` is set only once the host's form is
// known.
util::Result<std::string, std::string> parse_host(std::string_view input, HostKind& kind) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Fail(std::string("invalid IPv6 address"));
    kind = HostKind::Ipv6;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  if (!util::is_valid_utf8(domain)) return Fail(std::string("invalid international domain name"));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return Fail(std::string("empty host"));
  // Forbidden bytes are checked on the final ASCII form, after decoding and IDNA.
  for (char c : *ascii)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
      return Fail(std::string("invalid domain character"));
  // A host whose last label is numeric is an IPv4 address or an error, never a domain.
  if (ends_in_a_number(*ascii)) {
    kind = HostKind::Ipv4;
    return parse_ipv4(*ascii);
  }
  kind = HostKind::Domain;
  return ascii;
}

// The segment buffer is already path-encoded and '%' is not in the path set, so an encoded dot
// reaches these checks literally.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// An absent port means the scheme default; parse_url never stores 80 for http or 443 for https.
std::uint16_t Url::effective_port() const {
  if (port) return *port;
  return scheme == "https" ? 443 : 80;
}

std::string Url::connect_host() const {
  // Only IPv6 hosts carry brackets in `host`, added by parse_ipv6.
  if (host_kind == HostKind::Ipv6) return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::authority() const {
  return port ? host + ":" + std::to_string(*port) : host;
}

std::string Url::target() const {
  return query ? path + "?" + *query : path;
}

std::string Url::serialize() const {
  std::string out = scheme + "://";
  // Userinfo is written only when one of its parts is non-empty, and the colon only with a
  // password, so a username alone serialises as "user@host".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += authority();
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

ParseResult parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  std::string_view in = input;

  Url url;
  // Scheme.
  if (in.empty() || !is_ascii_alpha(in[0])) return Fail(std::string("relative URL without a base"));
  std::size_t p = 1;
  while (p < in.size() && (is_ascii_alpha(in[p]) || is_ascii_digit(in[p]) || in[p] == '+' ||
                           in[p] == '-' || in[p] == '.'))
    ++p;
  if (p >= in.size() || in[p] != ':') return Fail(std::string("relative URL without a base"));
  url.scheme = ascii_lowercase(in.substr(0, p));
  // The scheme is lower-cased before the check, so "HTTPS:" is accepted.
  if (url.scheme != "http" && url.scheme != "https") return Fail(std::string("unsupported scheme"));
  ++p;
  // Any run of slashes and backslashes before the authority.
  while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;

  // Authority: up to the first "/", "\", "?" or "#".
  std::size_t auth_end = p;
  while (auth_end < in.size() && in[auth_end] != '/' && in[auth_end] != '\\' &&
         in[auth_end] != '?' && in[auth_end] != '#')
    ++auth_end;
  std::string_view authority = in.substr(p, auth_end - p);
  // The last '@' ends the userinfo. Earlier ones stay in it and are encoded, so "a@b@host" gives
  // the username "a%40b".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    // Only the first colon splits, so later colons become part of the password, encoded.
    auto colon = userinfo.find(':');
    percent_encode_into(url.username, userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos)
      percent_encode_into(url.password, userinfo.substr(colon + 1), in_userinfo_set);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return Fail(std::string("empty host"));
  }
  // Host, then an optional port after a colon outside brackets.
  std::size_t host_end = 0;
  // Colons inside brackets belong to an IPv6 literal, so "[::1]:8080" splits at the colon after
  // ']'.
  bool in_brackets = false;
  while (host_end < authority.size()) {
    char c = authority[host_end];
    if (c == ':' && !in_brackets) break;
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    ++host_end;
  }
  std::string_view host_text = authority.substr(0, host_end);
  if (host_text.empty()) return Fail(std::string("empty host"));
  auto host = parse_host(host_text, url.host_kind);
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  if (host_end < authority.size()) {
    std::string_view port_text = authority.substr(host_end + 1);
    std::uint32_t port = 0;
    // An empty port, as in "host:/", leaves no port. Each digit is checked against 65535 as it is
    // added, so long digit strings cannot overflow.
    for (char c : port_text) {
      if (!is_ascii_digit(c)) return Fail(std::string("invalid port number"));
      port = port * 10 + (c - '0');
      if (port > 65535) return Fail(std::string("invalid port number"));
    }
    bool is_default = (url.scheme == "http" && port == 80) || (url.scheme == "https" && port == 443);
    if (!port_text.empty() && !is_default) url.port = static_cast<std::uint16_t>(port);
  }

  // Path.
  p = auth_end;
  if (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
  std::vector<std::string> segments;
  std::string buffer;
  for (;;) {
    int c = p < in.size() ? static_cast<unsigned char>(in[p]) : -1;
    if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
      bool slash = c == '/' || c == '\\';
      // A ".." removes the last segment. At the end of the path it also leaves an empty segment,
      // so the result keeps a trailing slash: "/a/b/.." gives "/a/". A "." adds an empty segment
      // only at the end, so "/a/." gives "/a/" as well.
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer) && !slash) {
        segments.emplace_back();
      } else if (!is_single_dot(buffer)) {
        segments.push_back(buffer);
      }
      buffer.clear();
      ++p;
      if (c == -1 || c == '?' || c == '#') break;
    } else {
      // Bytes are encoded one at a time into the segment, so the dot checks see the encoded form.
      percent_encode_into(buffer, in.substr(p, 1), in_path_set);
      ++p;
    }
  }
  for (const auto& s : segments) url.path += "/" + s;
  if (url.path.empty()) url.path = "/";
  --p;  // back onto the character that ended the path (or past the end)

  // The query ends at the first '#' after it. A bare "?" gives an empty but present query, which
  // target() and serialize() still print.
  if (p < in.size() && in[p] == '?') {
    auto hash = in.find('#', p + 1);
    std::string query;
    percent_encode_into(query, in.substr(p + 1, hash == std::string_view::npos ? std::string_view::npos : hash - p - 1),
                        in_special_query_set);
    url.query = std::move(query);
    p = hash == std::string_view::npos ? in.size() : hash;
  }
  // The fragment takes all the rest, including any later '#'.
  if (p < in.size() && in[p] == '#') {
    std::string fragment;
    percent_encode_into(fragment, in.substr(p + 1), in_fragment_set);
    url.fragment = std::move(fragment);
  }
  return url;
}

void append_encoded_segment(std::string& out, std::string_view text) {
  // Every byte outside the listed ASCII ones falls to the default branch and is encoded, including
  // controls and each byte of a multibyte UTF-8 character.
  percent_encode_into(out, text, [](unsigned char c) {
    if (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c))) return false;
    switch (c) {
      case '-': case '.': case '_': case '~':                                   // unreserved
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':  // sub-delims
      case '+': case ',': case ';': case '=': case ':': case '@':
        return false;
      default:
        return true;
    }
  });
}

}  // namespace zarvo::service
