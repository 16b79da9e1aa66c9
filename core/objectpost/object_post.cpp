/*
 * `object_post` first checks that the service is initialized and builds the names. It then takes
 * the content from a local file read in pieces or directly from the caller. Content that is
 * present is Base64-encoded and uploaded with `service::put_storage_object`. Then `sqs_post`
 * builds the storage event JSON and posts it to the queue. Each step returns a Result, the first
 * failure is passed on as an `ObjectPostError` message, and progress lines are printed along the
 * way.
 */
#include "objectpost/object_post.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <fmt/format.h>

#include "runtime/checkpoint.hpp"
#include "service/api_config.hpp"
#include "service/endpoints.hpp"
#include "util/output.hpp"

namespace zarvo::objectpost {

using runtime::Task;
using util::Fail;

ObjectPostError ObjectPostError::io(std::string_view text) {
  return {fmt::format("IO error: {}", text)};
}

ObjectPostError ObjectPostError::api(const service::ApiError& error) {
  return {fmt::format("API error: {}", error.display())};
}

namespace {

// Turns an errno value into its system message text.
std::string os_error_text(int error) { return std::generic_category().message(error); }

// Closes the descriptor when the read ends, however it ends.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Serialises without throwing on text that is not valid UTF-8.
template <class J>
std::string dump_compact(const J& value) {
  // Writes with no indentation and without escaping non-ASCII characters. Invalid UTF-8 is
  // replaced instead of throwing.
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace

// Reads in 1 MiB pieces: it grows the string by one piece, reads into the tail and shrinks back to
// the bytes actually read. A read of 0 ends the loop. The descriptor closes on every `co_return`
// path.
Task<util::Result<std::string, ObjectPostError>> read_local_file(std::string path) {
  constexpr std::size_t kPiece = 1 << 20;
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0)
    co_return Fail(ObjectPostError{fmt::format("Local file not found: {}", os_error_text(errno))});
  std::string content;
  for (;;) {
    std::size_t old_size = content.size();
    content.resize(old_size + kPiece);
    ssize_t n = ::read(file.fd, content.data() + old_size, kPiece);
    if (n < 0) {
      int error = errno;
      // The unread tail is removed before an EINTR retry, so no filler bytes stay in the content.
      content.resize(old_size);
      if (error == EINTR) continue;
      co_return Fail(ObjectPostError::io(os_error_text(error)));
    }
    content.resize(old_size + static_cast<std::size_t>(n));
    if (n == 0) break;
    // Yields after each non-empty piece so that other tasks can run during a large read.
    co_await runtime::checkpoint();
  }
  co_return content;
}

Task<util::Status<ObjectPostError>> sqs_post(std::string user, std::string object_id,
                                             std::string from_host, std::string bucket_name,
                                             std::string object_key, std::uint64_t bytes,
                                             std::string bucket_host) {
  EventSubject subject{std::move(user),       std::move(object_id), std::move(from_host),
                       std::move(bucket_name), std::move(object_key), bytes,
                       std::move(bucket_host)};
  // Each call stamps the event with a new id, fresh times and the current region.
  std::string message = dump_compact(build_storage_event(subject, fresh_stamp()));
  std::string queue(kQueueName);
  auto answer = co_await service::post_to_queue(std::move(queue), std::move(message));
  if (!answer) co_return Fail(ObjectPostError::api(answer.error()));
  const auto& body = *answer;
  // The id is printed as JSON, so a string id appears in quotes.
  if (body.is_object() && body.contains("MessageId"))
    util::print_line(fmt::format("MessageId: {}", dump_compact(body["MessageId"])));
  else
    util::print_line(fmt::format("Message sent to SQS queue: {}", kQueueName));
  co_return util::Ok{};
}

Task<util::Result<bool, ObjectPostError>> object_post(std::string filename, std::string owner,
                                                      std::optional<DataSource> data,
                                                      std::optional<std::string> from_host,
                                                      std::optional<std::string> bucket,
                                                      std::optional<std::string> bucket_host) {
  // An uninitialized service fails before any file is read or anything is sent.
  if (!service::is_initialized()) co_return Fail(ObjectPostError{kServiceNotInitialized});

  ObjectNames names = derive_names(filename, owner, from_host, bucket, bucket_host);
  util::print_line(fmt::format("File '{}/{}/{}'", names.bucket_name, names.owner_t, names.filename_t));

  std::optional<std::string> content;
  if (data) {
    if (data->kind == DataSource::Kind::FilePath) {
      std::string path = data->value;
      auto read = co_await read_local_file(std::move(path));
      if (!read) co_return Fail(std::move(read.error()));
      util::print_line(fmt::format("Local file '{}' read successfully.", data->value));
      content = std::move(*read);
    } else {
      // Bytes and BytesIO sources are used as given.
      content = std::move(data->value);
    }
  }

  // `size` is the length of the raw content before encoding. Without a source it stays 0, nothing
  // is uploaded, and the event is still sent.
  std::uint64_t size = 0;
  if (content) {
    size = content->size();
    // The stored body is the content Base64-encoded twice: here, and again by the storage call.
    std::string encoded = base64_encode(*content);
    // The raw copy is dropped before the upload is awaited, so only the encoded text stays alive
    // during the call.
    content.reset();
    std::string upload_path = names.upload_path;
    auto stored = co_await service::put_storage_object(std::move(upload_path), std::move(encoded));
    if (!stored)
      co_return Fail(ObjectPostError{
          fmt::format("Failed to upload to storage: {}", stored.error().display())});
    util::print_line(fmt::format("Successfully uploaded '{}/{}' to storage using API.", names.owner_t,
                                 names.filename_t));
  }

  // The full "<bucket>/<owner>/<filename>" path is reported as the object id.
  auto sent = co_await sqs_post(names.owner_t, names.object_path, names.from_host,
                                names.bucket_name, names.object_key, size, names.bucket_host);
  if (!sent) co_return Fail(std::move(sent.error()));
  util::print_line(fmt::format("SQS message sent for {}/{}", names.owner_t, names.filename_t));
  co_return true;
}

}  // namespace zarvo::objectpost
