/*
 * Writes one OBO decision into a result dict: the user name and API id always, and the redact
 * nmers as a list of str only when there are some.
 */
#include "binding/obo_result.hpp"

namespace zarvo::py {

namespace nb = nanobind;

void write_obo_result(nb::dict result, std::string_view user_name, std::string_view api_id,
                      const std::vector<std::string>& redact_nmers) {
  // Passing the size keeps exactly the view's bytes, since a string_view need not end in a null.
  result["obo.user.name"] = nb::str(user_name.data(), user_name.size());
  result["obo.api.id"] = nb::str(api_id.data(), api_id.size());
  if (!redact_nmers.empty()) {
    nb::list nmers;
    for (const auto& n : redact_nmers) nmers.append(nb::str(n.data(), n.size()));
    result["obo.redact.nmers"] = nmers;
  }
}

}  // namespace zarvo::py
