// The pure parts of an object post: the names derived from the caller's arguments and the
// S3-style storage event announcing the object, with its identifiers and time stamps.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace zarvo::objectpost {

// Host name of the public S3 service endpoint, reported when the caller names no bucket host.
inline constexpr std::string_view kDefaultBucketHost = "s3.amazonaws.com";
// Reported as the origin of the object when the caller names none.
inline constexpr std::string_view kDefaultFromHost = "localhost";
// Region reported when "AWS_DEFAULT_REGION" is unset (or not valid UTF-8).
inline constexpr std::string_view kDefaultRegion = "us-west-2";

inline constexpr std::string_view kQueueName = "S3eventQueue";
inline constexpr std::string_view kSourceName = "zarvo:dqz_genai_lib:object";
inline constexpr std::string_view kSourceVersion = "0.2.0";

// Everything an object post derives from its arguments.
struct ObjectNames {
  std::string owner_t;      // owner without leading and trailing "/"
  std::string filename_t;   // filename without leading and trailing "/"
  std::string bucket_name;  // bucket, or empty
  std::string object_path;  // "<bucket_name>/<owner_t>/<filename_t>": the object id
  std::string upload_path;  // object_path without its leading "/" characters
  std::string object_key;   // "<owner_t>/<filename_t>"
  std::string from_host;    // from_host, or kDefaultFromHost
  std::string bucket_host;  // bucket_host, or kDefaultBucketHost
};

ObjectNames derive_names(std::string_view filename, std::string_view owner,
                         const std::optional<std::string>& from_host,
                         const std::optional<std::string>& bucket,
                         const std::optional<std::string>& bucket_host);

// `text` without every leading and trailing `c`.
std::string_view trim_char(std::string_view text, char c);

// What the storage event says about one object.
struct EventSubject {
  std::string user;         // owner_t
  std::string object_id;    // object_path
  std::string from_host;
  std::string bucket_name;
  std::string object_key;
  std::uint64_t bytes = 0;  // bytes uploaded
  std::string bucket_host;
};

// The identity and time stamps of one event (fresh for every event sent).
struct EventStamp {
  std::string event_id;    // "event.id" and "eventID"
  std::string dotted_time; // "event.time"
  std::string event_time;  // "eventTime" (read from the clock separately)
  std::string region;      // "awsRegion"
};

// A stamp with a new UUID, two readings of the clock and the region of the environment.
EventStamp fresh_stamp();

// The event object, members in ascending byte order of their names.
nlohmann::ordered_json build_storage_event(const EventSubject& subject, const EventStamp& stamp);

// A random (version 4) UUID in its 36-character lower-case hyphenated form. Throws
// std::runtime_error if the random generator fails.
std::string new_uuid_v4();

// RFC 3339 in UTC with "+00:00", e.g. "2024-05-01T12:00:00.123+00:00"; the fraction has 0, 3, 6
// or 9 digits, the fewest that show the time exactly.
std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time);
std::string now_rfc3339_utc();

// "AWS_DEFAULT_REGION" when set and valid UTF-8, else kDefaultRegion.
std::string aws_region();

using util::is_valid_utf8;  // the library's one rule for valid text

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view data);

}  // namespace zarvo::objectpost
