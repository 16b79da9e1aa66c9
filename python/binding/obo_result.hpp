// The OBO result as Python sees it: "obo.user.name", "obo.api.id" and, when some nmers must be
// hidden, "obo.redact.nmers" (a list of str). request_obo and response_obo return such a dict;
// stream_process keeps one up to date with the stream's latest decision.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

namespace zarvo::py {

// Writes the decision's keys into `result` (lock held). An empty `redact_nmers` leaves an earlier
// "obo.redact.nmers" as it is.
void write_obo_result(nanobind::dict result, std::string_view user_name, std::string_view api_id,
                      const std::vector<std::string>& redact_nmers);

}  // namespace zarvo::py
