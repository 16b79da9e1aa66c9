// URL parsing is checked against ada (a WHATWG URL implementation, through its Python package)
// on a table of inputs; host normalisation against worked examples.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "service/api_config.hpp"
#include "service/url.hpp"

using namespace zarvo::service;

namespace {

// For each input: the href ada produces, or null when ada refuses the URL.
nlohmann::json ada_hrefs(const std::vector<std::string>& inputs) {
  // The inputs, the script and ada's answers travel through files in gtest's temp directory. The
  // URL strings hold spaces, tabs, newlines and backslashes, and they never have to be quoted for
  // the shell.
  std::string dir = ::testing::TempDir();
  std::string in_path = dir + "/ada_inputs.json";
  std::string out_path = dir + "/ada_outputs.json";
  // The temporary ofstream is flushed and closed at the end of this statement, so the file is
  // complete before python opens it.
  std::ofstream(in_path) << nlohmann::json(inputs).dump();
  // ada_url.URL raising ValueError becomes None, which json.dump writes as null; the test reads
  // null as a refusal. Any other exception ends python with a non-zero status.
  std::string script =
      "import json,sys,ada_url\n"
      "out=[]\n"
      "for s in json.load(open(sys.argv[1])):\n"
      "    try: out.append(ada_url.URL(s).href)\n"
      "    except ValueError: out.append(None)\n"
      "json.dump(out, open(sys.argv[2],'w'))\n";
  std::string script_path = dir + "/ada_hrefs.py";
  std::ofstream(script_path) << script;
  std::string command = zarvo::testing::python_executable() + " " + script_path + " " + in_path + " " + out_path;
  // A failed run (no python, no ada_url module, a script error) yields a null json. The is_array
  // assertion then fails with a hint instead of the test indexing into nothing.
  if (std::system(command.c_str()) != 0) return nullptr;
  std::ifstream out(out_path);
  return nlohmann::json::parse(out);
}

}  // namespace

// Each input must get the same verdict from parse_url as from ada. Accepted inputs must also
// serialize to exactly ada's href. The groups cover host forms, ports, IDNA, IPv4 and IPv6 forms,
// forbidden characters, and path dot segments.
TEST(UrlParser, AgreesWithAdaOnHostForms) {
  const std::vector<std::string> inputs = {
      // plain names, case, default ports, paths
      "https://example.com", "https://EXAMPLE.com/", "http://localhost:8080", "http://127.0.0.1:80/",
      "https://example.com:443/api/", "http://example.com:443", "https://example.com:0",
      "https://example.com:08080", "https://example.com:65535", "https://example.com:65536",
      "https://host:/path", "https://example.com.", "https://a..b", "https:example.com",
      "https:////example.com", "https://host\\path\\x", " https://example.com\t", "https://exa\nmple.com",
      // international names
      "https://B\xC3\xBC" "cher.de", "https://xn--bcher-kva.de", "https://m\xC3\xBC" "nchen.de/pfad",
      "https://fa\xC3\x9F.de", "https://\xC3\x89XAMPLE.com", "https://XN--BCHER-KVA.de", "https://xn--", "https://xn--zz.com",
      "https://ex\xE3\x80\x82" "ample.com",
      // IPv4 forms
      "https://127.1", "https://2130706433", "https://0177.0.0.1", "https://0x7f.1", "https://1.2.3.4.5",
      "https://256.0.0.1", "https://0x100000000", "https://1.0x2.3", "https://foo.0x", "https://foo.09",
      "https://1.2.3.4.", "https://4294967295", "https://4294967296",
      // IPv6 forms
      "https://[::1]:8443", "https://[2001:db8:0:0:1:0:0:1]/", "https://[::ffff:192.168.0.1]",
      "https://[1:0:0:2::3:0]", "https://[0:0:0:0:0:0:0:0]", "https://[::]", "https://[1:2:3:4:5:6:7:8:9]",
      "https://[::1.2.3.4]", "https://[1::2::3]", "https://[::1", "https://[::1]x", "https://[FFFF::1]",
      "https://[1:2:3:4:5:6:1.2.3.4]", "https://[::01.2.3.4]",
      // forbidden characters, percent-encoding, user info
      "https://exa mple.com", "https://", "https://:80", "https://ho|st", "https://ho%st", "https://h%00st",
      "http://exa%6Dple.com", "http://ex%41mple.com", "https://user:pa ss@host.com/", "https://@host",
      "https://a@b@host/", "https://user@", "https://ho^st", "https://ho_st",
      // paths, queries, fragments
      "https://host/a/./b/../c", "https://host/%2e%2E/x", "https://host/a/..", "https://host/a/.",
      "https://host/a b?q r#f g", "https://host/^`{}|", "https://host?x'y\"", "https://host/\xE2\x82\xAC",
      "https://host/p?q=1/", "https://host#frag/",
  };
  auto expected = ada_hrefs(inputs);
  ASSERT_TRUE(expected.is_array()) << "python3 with ada_url is needed for this test";
  // This guards the index loop below against a short or long answer file.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = parse_url(inputs[i]);
    if (expected[i].is_null()) {
      // gtest builds the streamed message only when the expectation fails, which is exactly when
      // ours holds a value. So serialize() is reached only on an accepted URL.
      EXPECT_FALSE(ours.ok()) << "accepted " << inputs[i] << " as " << ours->serialize();
    } else {
      EXPECT_TRUE(ours.ok()) << "refused " << inputs[i] << ": " << ours.error();
      // EXPECT_TRUE does not stop the test, so this check keeps serialize() off a refused result.
      if (ours.ok()) {
        EXPECT_EQ(ours->serialize(), expected[i].get<std::string>()) << "input " << inputs[i];
      }
    }
  }
}

TEST(UrlParser, ConnectionParts) {
  auto url = parse_url("https://[::1]:8443/a/b?x=1#f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->connect_host(), "::1");
  EXPECT_EQ(url->effective_port(), 8443);
  EXPECT_EQ(url->authority(), "[::1]:8443");
  EXPECT_EQ(url->target(), "/a/b?x=1");

  auto plain = parse_url("http://Example.com/");
  ASSERT_TRUE(plain.ok());
  // There is no explicit port, so effective_port falls back to 80 for http. The authority shows
  // the lowercased host with no ":80".
  EXPECT_EQ(plain->effective_port(), 80);
  EXPECT_EQ(plain->authority(), "example.com");
  EXPECT_EQ(plain->host_kind, HostKind::Domain);
  // Only the http and https schemes appear accepted here; ftp is refused.
  EXPECT_FALSE(parse_url("ftp://example.com").ok());
}

TEST(NormalizeHostUrl, WorkedExamples) {
  struct Case {
    std::string input;
    // Failures are compared through display(), which puts "Invalid Zarvo host URL: " before the
    // parser's own message.
    std::string expected;  // the URL, or the error's display text
    bool ok;
  };
  const Case cases[] = {
      {"  Example.COM  ", "https://example.com", true},
      {"localhost:8080", "http://localhost:8080", true},
      {"127.0.0.1:9000/", "http://127.0.0.1:9000", true},
      {"https://api.example.com/zarvo/", "https://api.example.com/zarvo", true},
      {"http://example.com:80///", "http://example.com", true},
      {"\xC2\xA0" "example.com\xE3\x80\x80", "https://example.com", true},  // NBSP, ideographic space
      {"localhost", "http://localhost", true},
      {"[::1]:8443", "https://[::1]:8443", true},
      {"B\xC3\xBC" "cher.de", "https://xn--bcher-kva.de", true},
      {"exa mple.com", "Invalid Zarvo host URL: Invalid URL: invalid domain character", false},
      {"", "Invalid Zarvo host URL: Invalid URL: empty host", false},
      {"   ", "Invalid Zarvo host URL: Invalid URL: empty host", false},
      {"example.com:99999", "Invalid Zarvo host URL: Invalid URL: invalid port number", false},
      {"https://[::1", "Invalid Zarvo host URL: Invalid URL: invalid IPv6 address", false},
  };
  for (const auto& c : cases) {
    auto result = normalize_host_url(c.input);
    // This is an ASSERT, so a wrong verdict stops the loop before *result or error() is read from
    // the other state.
    ASSERT_EQ(result.ok(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(*result, c.expected) << c.input;
    } else {
      EXPECT_EQ(result.error().kind, ApiError::Kind::InvalidHostUrl);
      EXPECT_EQ(result.error().display(), c.expected) << c.input;
    }
  }
}

// append_encoded_segment appends to out and percent-encodes anything that could leave the segment:
// space, ?, #, / and %. Sub-delimiters, ":" and "@" stay literal. Non-ASCII bytes become uppercase
// %XX.
TEST(PathSegments, EncodingKeepsValuesInsideOneSegment) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain-name_1.txt", "plain-name_1.txt"},
      {"a b", "a%20b"},
      {"a?b#c", "a%3Fb%23c"},
      {"a/b", "a%2Fb"},
      {"%2e%2e", "%252e%252e"},
      {"k=v&x:y@z+!", "k=v&x:y@z+!"},
      {"\xE2\x82\xAC", "%E2%82%AC"},
      {"..", ".."},  // callers refuse dot segments themselves
  };
  for (const auto& c : cases) {
    std::string out;
    append_encoded_segment(out, c.input);
    EXPECT_EQ(out, c.expected) << c.input;
  }
}
