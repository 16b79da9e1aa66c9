/*
 * Builds the queue message for a stored object. `derive_names` normalises owner and filename into
 * the bucket paths and keys. `fresh_stamp` gathers a random id, two clock readings and the region.
 * `build_storage_event` lays these out in a fixed member order. The remaining helpers produce UUID
 * text, RFC 3339 UTC times from the system clock, and Base64 through OpenSSL for contents of any
 * size.
 */
#include "objectpost/storage_event.hpp"

#include "util/utf8.hpp"
#include "util/hex.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <stdexcept>

namespace zarvo::objectpost {

// Strips `c` from both ends and returns a view into `text`. Example: "/a/b/" becomes "a/b". Empty
// text, or text made only of `c`, gives an empty view.
std::string_view trim_char(std::string_view text, char c) {
  auto first = text.find_first_not_of(c);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(c);
  return text.substr(first, last - first + 1);
}

ObjectNames derive_names(std::string_view filename, std::string_view owner,
                         const std::optional<std::string>& from_host,
                         const std::optional<std::string>& bucket,
                         const std::optional<std::string>& bucket_host) {
  ObjectNames n;
  n.owner_t = trim_char(owner, '/');
  n.filename_t = trim_char(filename, '/');
  n.bucket_name = bucket.value_or("");
  n.object_path = fmt::format("{}/{}/{}", n.bucket_name, n.owner_t, n.filename_t);
  auto first = n.object_path.find_first_not_of('/');
  // Leading slashes left by an empty bucket are dropped. Example: bucket "", owner "u" and file
  // "f" give "/u/f" and then "u/f". All-empty parts give "//", which becomes empty.
  n.upload_path = first == std::string::npos ? std::string() : n.object_path.substr(first);
  n.object_key = fmt::format("{}/{}", n.owner_t, n.filename_t);
  n.from_host = from_host ? *from_host : std::string(kDefaultFromHost);
  n.bucket_host = bucket_host ? *bucket_host : std::string(kDefaultBucketHost);
  return n;
}

EventStamp fresh_stamp() {
  EventStamp stamp;
  stamp.event_id = new_uuid_v4();
  // The two times come from separate clock reads, so they can differ in the fraction.
  stamp.dotted_time = now_rfc3339_utc();
  stamp.event_time = now_rfc3339_utc();
  stamp.region = aws_region();
  return stamp;
}

nlohmann::ordered_json build_storage_event(const EventSubject& s, const EventStamp& stamp) {
  const std::string user_agent = fmt::format("{}-{}", kSourceName, kSourceVersion);
  const std::string source_name(kSourceName);
  const std::string source_version(kSourceVersion);

  nlohmann::ordered_json additional = nlohmann::ordered_json::object();
  additional["bytesTransferredIn"] = s.bytes;
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["Host"] = s.bucket_host;
  request["bucketName"] = s.bucket_name;
  request["key"] = s.object_key;
  nlohmann::ordered_json identity = nlohmann::ordered_json::object();
  identity["type"] = "dqz.svcId";
  identity["userName"] = s.user;

  // Inserted in ascending byte order of the member names; ordered_json keeps that order.
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  e["additionalEventData"] = std::move(additional);
  e["api.host.name"] = s.bucket_host;
  e["awsRegion"] = stamp.region;
  e["bucket.name"] = s.bucket_name;
  // The code, latency and direction are constants, not measured values.
  e["event.code"] = std::uint64_t{200};
  e["event.direction"] = ">";
  e["event.id"] = stamp.event_id;
  e["event.latency"] = std::uint64_t{1};
  e["event.method.name"] = "PutObject";
  e["event.source.name"] = source_name;
  e["event.source.version"] = source_version;
  e["event.time"] = stamp.dotted_time;
  e["event.type"] = "ObjectScan";
  e["eventID"] = stamp.event_id;
  e["eventName"] = "PutObject";
  e["eventSource"] = source_name;
  e["eventTime"] = stamp.event_time;
  e["eventType"] = "ObjectScan";
  e["eventVersion"] = source_version;
  e["latency_ms"] = std::uint64_t{2};
  e["object.bytes"] = s.bytes;
  e["object.id"] = s.object_id;
  e["object.name"] = s.object_key;
  e["requestParameters"] = std::move(request);
  e["sourceIPAddress"] = s.from_host;
  e["user.from.host.ip"] = s.from_host;
  e["user.name"] = s.user;
  e["user.type"] = "dqz.svcId";
  e["user.ua"] = user_agent;
  e["userAgent"] = user_agent;
  e["userIdentity"] = std::move(identity);
  return e;
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("random number generator failed");
  // Sets the version nibble and the variant bits of a random UUID. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex groups, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    util::append_hex(out, b[i]);
  }
  return out;
}

std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> clock{time - day};
  auto nanos = static_cast<long long>(clock.subseconds().count());
  // The fraction uses the shortest of 0, 3, 6 or 9 digits that loses nothing. Example: 1 500 000
  // ns is not whole milliseconds but is whole microseconds, so it gives ".001500".
  std::string fraction;
  if (nanos == 0) fraction = "";
  else if (nanos % 1'000'000 == 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0) fraction = fmt::format(".{:06}", nanos / 1'000);
  else fraction = fmt::format(".{:09}", nanos);
  // The offset is always written as "+00:00", since the time is UTC.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(), fraction);
}

std::string now_rfc3339_utc() {
  return format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string aws_region() {
  // Uses AWS_DEFAULT_REGION when it is set, otherwise kDefaultRegion.
  return util::getenv_utf8("AWS_DEFAULT_REGION").value_or(std::string(kDefaultRegion));
}

std::string base64_encode(std::string_view data) {
  // EVP_EncodeBlock takes an int length, so large contents go through in whole 3-byte groups.
  constexpr std::size_t kPiece = 3 * (std::size_t{1} << 20);
  // The output is sized at 4 characters per started 3-byte group, for example 8 for 5 bytes. Every
  // piece but the last is a whole number of groups, so padding can only come at the end.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  std::size_t written = 0;
  while (!data.empty()) {
    auto piece = data.substr(0, kPiece);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(piece.data()),
                            static_cast<int>(piece.size()));
    written += static_cast<std::size_t>(n);
    data.remove_prefix(piece.size());
  }
  // Trims the string to the characters the pieces actually produced.
  out.resize(written);
  return out;
}

}  // namespace zarvo::objectpost
