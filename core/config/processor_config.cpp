#include "config/processor_config.hpp"

namespace zarvo::config {

Sha256Config Sha256Config::defaults() { return {false, false, std::vector<std::string>{}}; }
JsonConfig JsonConfig::defaults() { return {16777216, 64, true, true}; }
ChunkerConfig ChunkerConfig::defaults() { return {64, 192, 64, 128, false, 32, ChunkerType::AE, 64}; }

// Placeholder bodies; the environment-aware versions are part of the configuration subsystem.
OboConfig OboConfig::defaults() {
  return {std::nullopt, "5432", "postgres", kDefaultPostgresPassword, "obo_db", 30, 5, false};
}
CqfConfig CqfConfig::defaults() {
  return {"/tmp", ".ccqf", 32, 12, 12, false, true, false, false, std::nullopt};
}
ProcessorConfig ProcessorConfig::defaults() {
  ProcessorConfig c;
  c.sha256 = Sha256Config::defaults();
  c.obo = OboConfig::defaults();
  c.cqf = CqfConfig::defaults();
  c.buffer_size = 16777216;
  c.debug_mode = false;
  c.max_chunk_size = 4096;
  c.min_object_length = 64;
  c.json = JsonConfig::defaults();
  c.chunker = ChunkerConfig::defaults();
  return c;
}
void ProcessorConfig::update_from_env() {}

}  // namespace zarvo::config
