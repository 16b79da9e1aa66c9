// OboPostgres: the handle through which OBO operations reach the PostgreSQL database.
// Copying a handle shares its connection pool; it never opens new connections.
#pragma once

#include <memory>
#include <string>

#include "config/processor_config.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::obo {

class ConnectionPool;

struct OboPostgres {
  std::shared_ptr<ConnectionPool> pool;  // absent until a successful initialisation
  bool initialized = false;              // also true when OBO was found disabled (then no pool)

  // Brings the handle up from the configuration's `obo` section. Prints its progress lines.
  runtime::Task<util::Status<std::string>> initialize(const config::ProcessorConfig& config);

  bool usable() const { return initialized && pool != nullptr; }
};

}  // namespace zarvo::obo
