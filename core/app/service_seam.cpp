/*
 * Forwards the start-up sequence's calls to the service client and turns its failures into text.
 * Initializing and fetching report the error's diagnostic form, while a plain fetch reports its
 * display form.
 */
#include "app/service_seam.hpp"

#include "service/api_config.hpp"
#include "service/endpoints.hpp"

namespace zarvo::app {

bool service_client_is_initialized() { return service::is_initialized(); }

runtime::Task<util::Result<nlohmann::json, std::string>> service_initialize_and_fetch(
    std::string api_key, std::string zarvo_host) {
  // A failed initialize returns at once, so get_config is never tried with half-set credentials.
  if (auto status = service::initialize(api_key, {zarvo_host}); !status)
    co_return util::Fail(status.error().diagnostic());
  auto document = co_await service::get_config();
  if (!document) co_return util::Fail(document.error().diagnostic());
  co_return std::move(*document);
}

runtime::Task<util::Result<nlohmann::json, std::string>> service_fetch_config() {
  auto document = co_await service::get_config();
  if (!document) co_return util::Fail(document.error().display());
  co_return std::move(*document);
}

}  // namespace zarvo::app
