/*
 * Supplies the PostgreSQL server for tests lazily. The first pg_server call either takes
 * connection values from the PGTEST_* environment variables or runs the start script, reads the
 * connection file it names and keeps its stop command. A gtest global environment, registered
 * during static initialisation, owns that state and runs the stop command in TearDown. obo_config,
 * admin_exec and reset_reference_database all go through pg_server, so any of them can start the
 * server. Start runs once, and its failure text is included in the exception thrown by every later
 * call.
 */
#include "pg_test_server.hpp"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace obo_test {

namespace {

// Returns the command's whole standard output. Throws if the pipe cannot open or the exit status
// is nonzero, putting the output read so far into the message.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
  return out;
}

// Splits each line at its first '=', so values may contain '='. Lines without one are skipped,
// quotes are not stripped and a later duplicate key overwrites. An unreadable file yields an empty
// map.
std::map<std::string, std::string> read_env_file(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Starts the throwaway server for this program and stops it when the program ends.
class ServerEnvironment : public testing::Environment {
 public:
  // Start is attempted only on the first call. After a failed start, every call returns nullptr
  // without retrying.
  const PgServer* server() {
    if (!started_) start();
    return ok_ ? &server_ : nullptr;
  }
  void TearDown() override {
    // Set only when the script started the server. Clearing it makes a second TearDown do nothing.
    // Output is discarded and the exit status ignored.
    if (!stop_.empty()) {
      std::system((stop_ + " >/dev/null 2>&1").c_str());
      stop_.clear();
    }
  }
  std::string failure;

 private:
  void start() {
    started_ = true;
    // An externally named server gets no stop command, so TearDown leaves it running. Unset
    // PGTEST_* values become empty strings.
    if (const char* host = std::getenv("PGTEST_HOST")) {
      auto get = [](const char* k) { const char* v = std::getenv(k); return std::string(v ? v : ""); };
      server_ = {host, get("PGTEST_PORT"), get("PGTEST_USER"), get("PGTEST_PASSWORD"), get("PGTEST_DATABASE")};
      ok_ = true;
      return;
    }
    try {
      std::string out = run_command(std::string(ZARVO_SOURCE_DIR) + "/scripts/pg-test-server.sh start");
      // The first line is "export PGTEST_DIR='...'"; the unquoted values are in its conn.env.
      auto first = out.substr(0, out.find('\n'));
      // The directory is the text between the first and last single quote of that line, e.g.
      // "export PGTEST_DIR='d'" gives d.
      auto q1 = first.find('\'');
      auto q2 = first.rfind('\'');
      std::string dir = first.substr(q1 + 1, q2 - q1 - 1);
      auto values = read_env_file(dir + "/conn.env");
      server_ = {values["PGTEST_HOST"], values["PGTEST_PORT"], values["PGTEST_USER"], values["PGTEST_PASSWORD"],
                 values["PGTEST_DATABASE"]};
      stop_ = values["PGTEST_STOP"];
      // Keys missing from conn.env read as empty, so start counts as successful only when a host
      // was found.
      ok_ = !server_.host.empty();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }

  bool started_ = false;
  bool ok_ = false;
  PgServer server_;
  std::string stop_;
};

ServerEnvironment* environment() {
  // A function-local static creates and registers the environment exactly once, whatever order
  // static initialisers run in.
  static ServerEnvironment* env = [] {
    auto* e = new ServerEnvironment();
    testing::AddGlobalTestEnvironment(e);  // gtest owns it and calls TearDown at the end
    return e;
  }();
  return env;
}

// Registered before main runs so that TearDown stops the server.
[[maybe_unused]] ServerEnvironment* const kRegistered = environment();

}  // namespace

const PgServer& pg_server() {
  const PgServer* server = environment()->server();
  if (!server) throw std::runtime_error("no PostgreSQL test server: " + environment()->failure);
  return *server;
}

zarvo::config::ProcessorConfig obo_config() {
  const auto& s = pg_server();
  zarvo::config::ProcessorConfig config;
  config.obo.enable_obo = true;
  config.obo.postgres_host = s.host;
  config.obo.postgres_port = s.port;
  config.obo.postgres_user = s.user;
  config.obo.postgres_password = s.password;
  config.obo.postgres_database = s.database;
  return config;
}

void admin_exec(const std::string& sql) {
  const auto& s = pg_server();
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {s.host.c_str(), s.port.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(),
                          nullptr};
  // Keys and values are null-terminated arrays. expand_dbname is 0, so the dbname value is used
  // literally.
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    // Raises the notice threshold so the loaded SQL does not print notices. The result is
    // discarded.
    PQclear(PQexec(conn, "SET client_min_messages = warning"));
    PGresult* result = PQexec(conn, sql.c_str());
    auto status = PQresultStatus(result);
    // PQexec returns only the last statement's result, so only that one is checked here.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQresultErrorMessage(result);
    PQclear(result);
  }
  // The connection is finished before any throw, on both the success and the failure path.
  PQfinish(conn);
  if (!error.empty()) throw std::runtime_error("admin_exec: " + error);
}

void reset_reference_database() {
  std::ifstream in(std::string(ZARVO_SOURCE_DIR) + "/sql/obo_reference.sql");
  std::stringstream sql;
  sql << in.rdbuf();
  admin_exec(sql.str());
  // Truncating after the load leaves both tables empty whatever rows the script inserted.
  admin_exec("TRUNCATE obo_nmer_owner, obo_original_call");
}

}  // namespace obo_test
