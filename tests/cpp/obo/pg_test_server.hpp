// The PostgreSQL server of the OBO tests: the one named by PGTEST_HOST/PGTEST_PORT/PGTEST_USER/
// PGTEST_PASSWORD/PGTEST_DATABASE when set, else a throwaway server started with
// scripts/pg-test-server.sh for this test program and stopped at its end.
#pragma once

#include <string>

#include "config/processor_config.hpp"

namespace obo_test {

struct PgServer {
  std::string host, port, user, password, database;
};

// The server (started on first use). Fails the calling test when none is available.
const PgServer& pg_server();

// A configuration with OBO enabled for the test server.
zarvo::config::ProcessorConfig obo_config();

// Runs SQL on the test database with a plain blocking connection (test set-up only).
void admin_exec(const std::string& sql);

// (Re)loads sql/obo_reference.sql and empties its tables.
void reset_reference_database();

// Runs `fn` while capturing standard output; returns what was printed.
template <class F>
std::string capture_stdout(F&& fn);

}  // namespace obo_test

#include <gtest/gtest.h>

template <class F>
std::string obo_test::capture_stdout(F&& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}
