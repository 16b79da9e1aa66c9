// Derived names, the storage event and its identifiers, time stamps and region.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "objectpost/storage_event.hpp"

using namespace zarvo::objectpost;
using namespace std::chrono;

namespace {

// Tests the storage-event helpers. A table drives derive_names through slash trimming, optional
// bucket and host defaults and the three path forms it returns. build_storage_event is checked
// against one exact JSON text, and separately for sorted keys, unsigned numbers, escaping and
// sizes above 32 bits. fresh_stamp, new_uuid_v4 and format_rfc3339_utc are checked by pattern and
// by fixed times, and aws_region is checked under a fixture that restores the environment
// variable. base64_encode is compared with short known values and with OpenSSL's one-call encoder
// on multi-megabyte input. Each NamesCase row holds the inputs, then the expected outputs in field
// order, and an unset optional stands for an argument not given.
struct NamesCase {
  const char* label;
  std::string filename, owner;
  std::optional<std::string> from_host, bucket, bucket_host;
  std::string owner_t, filename_t, bucket_name, object_path, upload_path, object_key, want_from,
      want_bucket_host;
};

// A bucket given as an empty string yields the same names as no bucket. A bucket's own leading
// slash stays in bucket_name and object_path but not in upload_path.
TEST(DerivedNames, Table) {
  const std::string s3(kDefaultBucketHost);
  // Each row traces one normalisation. In the nested row, owner "//o//" trims to "o" and filename
  // "/dir/f.bin/" trims to "dir/f.bin". object_path joins bucket, owner and filename with '/' to
  // give "b/o/dir/f.bin", upload_path is the same without leading slashes, and object_key leaves
  // out the bucket. Only outer slashes go: inner ones, "." and ".." stay. An empty trimmed part
  // still gets its separator, so an all-slash owner gives object_path "//f" and object_key "/f",
  // while upload_path drops the leading slashes to "f".
  const std::vector<NamesCase> cases = {
      {"no bucket, slashes around owner", "a.txt", "/u/", {}, {}, {},
       "u", "a.txt", "", "/u/a.txt", "u/a.txt", "u/a.txt", "localhost", s3},
      {"bucket, repeated slashes, nested filename", "/dir/f.bin/", "//o//", {}, "b", {},
       "o", "dir/f.bin", "b", "b/o/dir/f.bin", "b/o/dir/f.bin", "o/dir/f.bin", "localhost", s3},
      {"bucket with a leading slash", "f", "o", {}, "/b", {},
       "o", "f", "/b", "/b/o/f", "b/o/f", "o/f", "localhost", s3},
      {"owner of slashes only", "f", "///", {}, {}, {},
       "", "f", "", "//f", "f", "/f", "localhost", s3},
      {"empty bucket given", "f", "o", {}, "", {},
       "o", "f", "", "/o/f", "o/f", "o/f", "localhost", s3},
      {"hosts given", "f", "o", "10.0.0.7", "b", "store.example",
       "o", "f", "b", "b/o/f", "b/o/f", "o/f", "10.0.0.7", "store.example"},
      {"inner slashes and dots kept", "../x/./y", "a/b", {}, {}, {},
       "a/b", "../x/./y", "", "/a/b/../x/./y", "a/b/../x/./y", "a/b/../x/./y", "localhost", s3},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the row label to every failure reported in this iteration, so a
    // failing expectation names its row.
    SCOPED_TRACE(c.label);
    auto n = derive_names(c.filename, c.owner, c.from_host, c.bucket, c.bucket_host);
    EXPECT_EQ(n.owner_t, c.owner_t);
    EXPECT_EQ(n.filename_t, c.filename_t);
    EXPECT_EQ(n.bucket_name, c.bucket_name);
    EXPECT_EQ(n.object_path, c.object_path);
    EXPECT_EQ(n.upload_path, c.upload_path);
    EXPECT_EQ(n.object_key, c.object_key);
    // Without a from_host the derived host is "localhost", and without a bucket_host it is
    // kDefaultBucketHost; given values pass through unchanged.
    EXPECT_EQ(n.from_host, c.want_from);
    EXPECT_EQ(n.bucket_host, c.want_bucket_host);
  }
}

// Pins the constant that the table uses as the expected default, so a change to it fails here once
// instead of in every row.
TEST(DerivedNames, DefaultBucketHostIsTheS3Endpoint) {
  EXPECT_EQ(kDefaultBucketHost, "s3.amazonaws.com");
}

TEST(StorageEvent, MembersOrderTypesAndValues) {
  // Positional fields, matched to the expected text: user name, object id, source host, bucket
  // name, object name and key, byte count, bucket host. The stamp holds the event id, the time
  // used for "event.time", the time used for "eventTime", and the region.
  EventSubject subject{"u", "/u/a.txt", "localhost", "", "u/a.txt", 42, "s3.amazonaws.com"};
  EventStamp stamp{"0f8fad5b-d9cb-469f-a165-70867728950e", "2024-05-01T12:00:00.123+00:00",
                   "2024-05-01T12:00:00.124+00:00", "eu-west-1"};
  auto event = build_storage_event(subject, stamp);
  const std::string expected =
      R"({"additionalEventData":{"bytesTransferredIn":42},"api.host.name":"s3.amazonaws.com",)"
      R"("awsRegion":"eu-west-1","bucket.name":"","event.code":200,"event.direction":">",)"
      R"("event.id":"0f8fad5b-d9cb-469f-a165-70867728950e","event.latency":1,)"
      R"("event.method.name":"PutObject","event.source.name":"zarvo:dqz_genai_lib:object",)"
      R"("event.source.version":"0.2.0","event.time":"2024-05-01T12:00:00.123+00:00",)"
      R"("event.type":"ObjectScan","eventID":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("eventName":"PutObject","eventSource":"zarvo:dqz_genai_lib:object",)"
      R"("eventTime":"2024-05-01T12:00:00.124+00:00","eventType":"ObjectScan","eventVersion":"0.2.0",)"
      R"("latency_ms":2,"object.bytes":42,"object.id":"/u/a.txt","object.name":"u/a.txt",)"
      R"("requestParameters":{"Host":"s3.amazonaws.com","bucketName":"","key":"u/a.txt"},)"
      R"("sourceIPAddress":"localhost","user.from.host.ip":"localhost","user.name":"u",)"
      R"("user.type":"dqz.svcId","user.ua":"zarvo:dqz_genai_lib:object-0.2.0",)"
      R"("userAgent":"zarvo:dqz_genai_lib:object-0.2.0",)"
      R"("userIdentity":{"type":"dqz.svcId","userName":"u"}})";
  // Comparing the whole dump fixes every key, every nesting, every value type and the constant
  // fields at once. nlohmann::json keeps object members in a sorted map, so the text does not
  // depend on insertion order.
  EXPECT_EQ(event.dump(), expected);

  // Members (and the members of nested objects) in ascending byte order of their names.
  std::vector<std::string> names;
  // Only top-level keys are walked here; the order inside nested objects is already fixed by the
  // exact dump above.
  for (auto it = event.begin(); it != event.end(); ++it) names.push_back(it.key());
  // std::string comparison is byte-wise, so '.' sorts before letters and "api.host.name" comes
  // before "awsRegion".
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 31u);
  // Unsigned storage makes dump write these as plain integers and keeps values above the signed
  // range exact.
  for (const char* key : {"event.code", "event.latency", "latency_ms", "object.bytes"})
    EXPECT_TRUE(event[key].is_number_unsigned()) << key;
  EXPECT_TRUE(event["additionalEventData"]["bytesTransferredIn"].is_number_unsigned());
}

TEST(StorageEvent, TextIsEscapedAndLargeSizesStayExact) {
  // Each text carries a character that JSON must escape (quote, newline, backslash, tab).
  // 5'000'000'000 needs more than 32 bits, so any narrowing along the way would show.
  EventSubject subject{"a\"b", "/x\ny", "h", "b\\", "k\t", 5'000'000'000ull, "bh"};
  EventStamp stamp{"id", "t1", "t2", "r"};
  auto text = build_storage_event(subject, stamp).dump();
  // Parsing the dump back checks the escaping by meaning rather than by one particular spelling of
  // the escapes.
  auto back = nlohmann::json::parse(text);
  EXPECT_EQ(back["user.name"], "a\"b");
  EXPECT_EQ(back["object.id"], "/x\ny");
  EXPECT_EQ(back["bucket.name"], "b\\");
  EXPECT_EQ(back["object.bytes"].get<std::uint64_t>(), 5'000'000'000ull);
}

TEST(FreshStamp, IdsAndTimesAreFresh) {
  // Two stamps taken back to back must still get different ids. The clock value is unknown, so the
  // times are checked by form only.
  auto a = fresh_stamp();
  auto b = fresh_stamp();
  EXPECT_NE(a.event_id, b.event_id);
  // The same shape that format_rfc3339_utc produces: either no fraction or one of 3, 6 or 9
  // digits, and always the +00:00 offset.
  const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match(a.dotted_time, time)) << a.dotted_time;
  EXPECT_TRUE(std::regex_match(a.event_time, time)) << a.event_time;
}

TEST(Uuid, VersionFourLowerCaseHyphenatedAndUnique) {
  // The third group starts with the version digit 4 and the fourth group with 8, 9, a or b; only
  // lower-case hex digits match.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // std::set drops duplicates, so any collision among the thousand draws lowers the count.
  EXPECT_EQ(seen.size(), 1000u);
}

// The fraction is left out when it is zero. Otherwise it uses the shortest of 3, 6 or 9 digits
// that holds the value exactly, padded with zeros: 100ms keeps ".100", 123400us needs six digits
// as ".123400", and 120ns needs nine as ".000000120".
TEST(Rfc3339, FractionDigitsAsNeeded) {
  const sys_time<nanoseconds> epoch{};
  const sys_time<nanoseconds> leap_day = sys_days{year{2024} / February / 29} + 23h + 59min + 59s;
  struct Case {
    sys_time<nanoseconds> time;
    const char* text;
  };
  // The last rows cross boundaries. One second after the leap-day time rolls into the next month.
  // Half a second before the epoch prints the previous whole second with ".500" as the fraction,
  // counted forward from that second.
  const std::vector<Case> cases = {
      {epoch, "1970-01-01T00:00:00+00:00"},
      {epoch + 123ms, "1970-01-01T00:00:00.123+00:00"},
      {epoch + 100ms, "1970-01-01T00:00:00.100+00:00"},
      {epoch + 123400us, "1970-01-01T00:00:00.123400+00:00"},
      {epoch + 1us, "1970-01-01T00:00:00.000001+00:00"},
      {epoch + 1ns, "1970-01-01T00:00:00.000000001+00:00"},
      {epoch + 120ns, "1970-01-01T00:00:00.000000120+00:00"},
      {leap_day + 999999999ns, "2024-02-29T23:59:59.999999999+00:00"},
      {leap_day + 1s, "2024-03-01T00:00:00+00:00"},
      {sys_days{year{1969} / December / 31} + 23h + 59min + 59s + 500ms,
       "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.time), c.text);
}

// Saves AWS_DEFAULT_REGION before each test and afterwards restores it, or unsets it if it was
// absent, so values set inside a test don't reach later tests.
class RegionEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("AWS_DEFAULT_REGION")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) setenv("AWS_DEFAULT_REGION", saved_->c_str(), 1);
    else unsetenv("AWS_DEFAULT_REGION");
  }
  std::optional<std::string> saved_;
};

TEST_F(RegionEnv, FromEnvironmentOrDefault) {
  unsetenv("AWS_DEFAULT_REGION");
  // With the variable unset, aws_region and fresh_stamp both give the default "us-west-2".
  EXPECT_EQ(aws_region(), "us-west-2");
  EXPECT_EQ(fresh_stamp().region, "us-west-2");
  setenv("AWS_DEFAULT_REGION", "eu-central-1", 1);
  EXPECT_EQ(aws_region(), "eu-central-1");
  EXPECT_EQ(fresh_stamp().region, "eu-central-1");
  // A value holding a byte outside ASCII is not taken as given; the default comes back instead.
  setenv("AWS_DEFAULT_REGION", "bad\xff", 1);
  EXPECT_EQ(aws_region(), "us-west-2");
}

TEST(Base64, StandardAlphabetWithPadding) {
  // Padding follows the input length mod 3: one leftover byte gives two '=', two leftover bytes
  // give one, none gives none, and empty input gives empty output.
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  // The expected text uses '+' and '/', the two symbols of the standard alphabet, rather than the
  // URL-safe '-' and '_'.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xfe", 3)), "+//+");
}

TEST(Base64, LargeContentMatchesOneBlockEncoding) {
  // Longer than one encoding piece, and not a multiple of three.
  std::string data(3 * (1 << 20) * 2 + 7, '\0');
  // A varying pattern, so that a piece boundary in the wrong place would change the text.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL;
  // hence the extra byte.
  std::string whole(4 * ((data.size() + 2) / 3) + 1, '\0');
  // One call encodes everything without line breaks. It returns the length without the NUL, and
  // the resize uses that length.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(whole.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  whole.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(base64_encode(data), whole);
}

}  // namespace
