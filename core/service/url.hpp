// A small URL parser for http and https URLs following the WHATWG URL rules: what the service
// client needs to normalise host URLs and to take request URLs apart. Other schemes are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zarvo::service {

enum class HostKind { Domain, Ipv4, Ipv6 };

struct Url {
  std::string scheme;    // "http" or "https"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::string host;      // serialised: lower-case ASCII domain, dotted IPv4, or "[v6]"
  HostKind host_kind = HostKind::Domain;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;                   // serialised path, always starting with "/"
  std::optional<std::string> query;   // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The port to connect to (the explicit one or the scheme's default).
  std::uint16_t effective_port() const;
  // The host as a connection needs it: brackets of an IPv6 literal removed.
  std::string connect_host() const;
  // "host" or "host:port" as the Host header carries it.
  std::string authority() const;
  // Path and query: the request target of an HTTP/1.1 request.
  std::string target() const;
  // The standard serialisation ("href").
  std::string serialize() const;
};

// Parses an absolute URL. The error is a short description of what is wrong ("empty host",
// "invalid port number", ...).
util::Result<Url, std::string> parse_url(std::string_view input);

// Appends `text` to `out`, percent-encoding every byte that is not an RFC 3986 path character
// (unreserved, sub-delims, ":" or "@"). "/", "?", "#" and "%" are always encoded, so the result is
// exactly one path segment that means `text`.
void append_encoded_segment(std::string& out, std::string_view text);

}  // namespace zarvo::service
