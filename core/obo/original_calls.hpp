// The API ids of original calls under way (calls whose API acts for itself), process-wide.
#pragma once

#include <string>

namespace zarvo::obo {

void add_original_call(const std::string& api_id);     // no effect when present
bool is_original_call(const std::string& api_id);      // false also when the lock fails
void remove_original_call(const std::string& api_id);  // no effect when absent

}  // namespace zarvo::obo
