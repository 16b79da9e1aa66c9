#include "obo/obo_postgres.hpp"

#include "util/output.hpp"

namespace zarvo::obo {

// Database support is not wired in yet: only the disabled path succeeds.
runtime::Task<util::Status<std::string>> OboPostgres::initialize(const config::ProcessorConfig& config) {
  if (!config.obo.enable_obo.value_or(false)) {
    util::print_line("[INFO] OBO is disabled in configuration, skipping initialization");
    initialized = true;
    co_return util::Ok{};
  }
  if (initialized) co_return util::Ok{};
  co_return util::Fail(std::string("OBO database support is not available in this build"));
}

}  // namespace zarvo::obo
