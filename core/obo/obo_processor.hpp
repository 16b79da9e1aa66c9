// Helpers of the OBO decisions: the starting identities, redaction markers and byte replacement.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "obo/obo_types.hpp"
#include "obo/pg_connection.hpp"

namespace zarvo::obo {

// The service provider's domain as the redaction marker shows it.
inline constexpr std::string_view kRedactProviderDomain = "ZARVO.AI";

// (obo_user or api_user, obo_api or api_id, no nmers to redact).
OboAuthResult create_auth_result(std::string api_user, std::string api_id,
                                 std::optional<std::string> obo_user = std::nullopt,
                                 std::optional<std::string> obo_api = std::nullopt);

// Every non-overlapping occurrence of `needle`, left to right, replaced by `replacement`. An empty
// needle changes nothing.
Bytes replace_all(std::string_view haystack, std::string_view needle, std::string_view replacement);

// " [-REDACTED {n}B {domain}-] ".
std::string get_redact_string(std::size_t byte_count);

// The chunk as it stands (escape sequences are left untouched).
Bytes translate_unicode_escapes(std::string_view chunk);

// The chunk_dict entries whose identifiers (in decimal) are listed in `redact_nmers` and whose
// blocks are not empty: the blocks a decision hides.
NmerMap select_blocks(const NmerMap& chunk_dict, const std::vector<std::string>& redact_nmers);

// How one block's occurrences in a text are replaced (replace_all, or a variant that knows the
// text's syntax).
using BlockReplacer = Bytes (*)(std::string_view text, std::string_view block, std::string_view marker);

// `text` with every block of `blocks` replaced by its marker: longest block first (equal lengths
// in map order), each block's occurrences by `replace`.
Bytes redact_blocks(std::string_view text, const NmerMap& blocks, BlockReplacer replace = replace_all);

// Replaces the blocks of the chunk_dict entries listed (in decimal) in `redact_nmers` by their
// markers, longest block first (equal lengths in map order). Empty blocks are never replaced.
Bytes redact_chunk(std::string_view chunk, const NmerMap& chunk_dict, const std::vector<std::string>& redact_nmers);

// Prints a failed statement of `operation` ("request_obo" or "response_obo"): the error, the
// SQLSTATE and server message, a named constraint, and a hint for time-outs or a missing function.
void report_db_error(std::string_view operation, const DbError& error);

}  // namespace zarvo::obo
