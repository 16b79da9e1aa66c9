/*
 * Holds a replaceable graph transport in a process-wide slot whose mutex is renewed in a forked
 * child. post_graph_query copies the transport under the lock and calls it outside, so a slow
 * request never holds the mutex and a concurrent set_graph_transport affects only later queries.
 * With no transport set, the query goes to service::post_json.
 */
#include "obo/graph_service_seam.hpp"
#include "runtime/process_wide.hpp"

#include <mutex>

#include "service/api_config.hpp"
#include "service/request_engine.hpp"
#include "runtime/fork_handlers.hpp"

namespace zarvo::obo {

namespace {

struct TransportSlot {
  std::mutex mutex;
  GraphTransport transport;
};

TransportSlot& transport_slot() {
  static TransportSlot& slot = runtime::process_wide<TransportSlot>(runtime::renew_lock(&TransportSlot::mutex));
  return slot;
}


}  // namespace

void set_graph_transport(GraphTransport transport) {
  auto& slot = transport_slot();
  std::lock_guard lock(slot.mutex);
  slot.transport = std::move(transport);
}

bool graph_service_configured() {
  {
    auto& slot = transport_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.transport) return true;
  }
  return service::is_initialized();
}

runtime::Task<util::Result<nlohmann::json, GraphServiceError>> post_graph_query(nlohmann::json body) {
  GraphTransport transport;
  {
    auto& slot = transport_slot();
    std::lock_guard lock(slot.mutex);
    transport = slot.transport;
  }
  if (transport) co_return co_await transport(std::move(body));
  co_return co_await service::post_json(kGraphQueryPath, std::move(body));
}

}  // namespace zarvo::obo
