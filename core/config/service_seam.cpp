/*
 * Reports the service client as not initialised. Both configuration fetches fail at once with the
 * same fixed text, ignoring key and host, so callers get their failure result.
 */
#include "config/service_seam.hpp"

namespace zarvo::config {

namespace {
constexpr const char* kNoClient = "the service client is not available in this build";
}

bool service_client_is_initialized() { return false; }

runtime::Task<util::Result<nlohmann::json, std::string>> service_initialize_and_fetch(
    std::string /*api_key*/, std::string /*zarvo_host*/) {
  co_return util::Fail(std::string(kNoClient));
}

runtime::Task<util::Result<nlohmann::json, std::string>> service_fetch_config() {
  co_return util::Fail(std::string(kNoClient));
}

}  // namespace zarvo::config
