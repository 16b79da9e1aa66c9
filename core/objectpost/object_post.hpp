// Posting an object: upload through the service's storage endpoint, then an S3-style storage
// event on the service's queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "objectpost/storage_event.hpp"
#include "runtime/task.hpp"
#include "service/api_error.hpp"
#include "util/result.hpp"

namespace zarvo::objectpost {

struct ObjectPostError {
  std::string message;

  static ObjectPostError io(std::string_view text);                 // "IO error: {}"
  static ObjectPostError api(const service::ApiError& error);       // "API error: {}"
  bool operator==(const ObjectPostError&) const = default;
};

// Where the content of the object comes from.
struct DataSource {
  enum class Kind {
    Bytes,     // a bytes object given directly; `value` is the content
    BytesIO,   // what a file-like object's read() returned; `value` is the content
    FilePath,  // a local file; `value` is its path
  };
  Kind kind = Kind::Bytes;
  std::string value;

  static DataSource bytes(std::string content) { return {Kind::Bytes, std::move(content)}; }
  static DataSource bytes_io(std::string content) { return {Kind::BytesIO, std::move(content)}; }
  static DataSource file_path(std::string path) { return {Kind::FilePath, std::move(path)}; }
};

inline constexpr const char* kServiceNotInitialized =
    "API functionality not available. Please ensure zarvo_apis is properly initialized.";

// Uploads the content (when there is a source) under "<bucket>/<owner>/<filename>" and sends the
// storage event. Prints its progress lines. The content is stored Base64-encoded: the storage
// endpoint encodes its data once more on the wire.
runtime::Task<util::Result<bool, ObjectPostError>> object_post(
    std::string filename, std::string owner, std::optional<DataSource> data,
    std::optional<std::string> from_host, std::optional<std::string> bucket,
    std::optional<std::string> bucket_host);

// Sends the storage event of one object to the queue "S3eventQueue" and prints the answer's
// "MessageId" (or the queue name when there is none).
runtime::Task<util::Status<ObjectPostError>> sqs_post(std::string user, std::string object_id,
                                                      std::string from_host, std::string bucket_name,
                                                      std::string object_key, std::uint64_t bytes,
                                                      std::string bucket_host);

// Reads a whole local file: "Local file not found: {}" when it cannot be opened, "IO error: {}"
// when reading fails. Yields to the runtime between pieces.
runtime::Task<util::Result<std::string, ObjectPostError>> read_local_file(std::string path);

}  // namespace zarvo::objectpost
