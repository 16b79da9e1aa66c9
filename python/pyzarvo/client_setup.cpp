#include "client_setup.hpp"

namespace zarvo::py {

// The service client is not wired in yet: it stays uninitialised.
runtime::Task<void> set_up_service_client(std::optional<std::string>, std::vector<std::string>,
                                          RequestParameters) {
  co_return;
}

runtime::Task<void> apply_request_parameters_if_initialized(RequestParameters) { co_return; }

}  // namespace zarvo::py
