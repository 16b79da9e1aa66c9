#!/usr/bin/env bash
# A throwaway PostgreSQL server for the OBO tests.
#
#   scripts/pg-test-server.sh start [--load-sql FILE]   starts a server, prints its settings
#   scripts/pg-test-server.sh start [--max-connections N] (default 50)
#   scripts/pg-test-server.sh start [--pgbouncer MODE [--pool-size N]]
#                                     also starts PgBouncer in front of the server (pool_mode MODE:
#                                     transaction or session; default_pool_size N, default 8) and
#                                     prints its port as PGTEST_BOUNCER_PORT
#   scripts/pg-test-server.sh stop DIR                    stops it and removes its directory
#   scripts/pg-test-server.sh down DIR | up DIR           stops / starts it again, keeping its data
#                                                         (for tests of a database that restarts)
#
# `start` creates a fresh cluster in a temporary directory, listens on 127.0.0.1 at a free port
# only, and creates a login role with a password (password authentication over TCP, so the
# password path of the client is real) that owns a database of the same purpose. It prints the
# settings as shell exports:
#
#   eval "$(scripts/pg-test-server.sh start)"
#   ... tests use PGTEST_HOST PGTEST_PORT PGTEST_USER PGTEST_PASSWORD PGTEST_DATABASE ...
#   eval "$PGTEST_STOP"
#
# The same values are also written, one KEY=VALUE per line and unquoted, to "$PGTEST_DIR/conn.env".
# PGTEST_ROLE_PASSWORD chooses the role's password; the default contains "@", "/" and ":" on
# purpose. PostgreSQL is installed with apt-get when no server binaries are found (needs root).
# initdb refuses to run as root, so as root the server runs as the `postgres` system user.
set -euo pipefail

log() { printf '%s\n' "pg-test-server: $*" >&2; }
die() { log "$*"; exit 1; }

find_bindir() {
  local d
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then printf '%s\n' "$d"; return 0; fi
  done
  if command -v initdb >/dev/null 2>&1 && command -v pg_ctl >/dev/null 2>&1; then
    dirname "$(command -v initdb)"
    return 0
  fi
  return 1
}

ensure_postgres() {
  if find_bindir >/dev/null; then return 0; fi
  command -v apt-get >/dev/null 2>&1 || die "PostgreSQL server binaries not found and apt-get is missing"
  [ "$(id -u)" -eq 0 ] || die "PostgreSQL server binaries not found; install them as root (apt-get install postgresql)"
  log "installing postgresql with apt-get"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq postgresql >&2
  find_bindir >/dev/null || die "PostgreSQL server binaries still not found after installation"
}

# Runs a command as the user that owns the cluster.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    if command -v runuser >/dev/null 2>&1; then
      runuser -u "$OWNER" -- "$@"
    else
      su -s /bin/sh "$OWNER" -c "$(printf '%q ' "$@")"
    fi
  else
    "$@"
  fi
}

port_in_use() {
  # A successful connect means something listens there.
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

pick_port() {
  local p i
  for i in $(seq 1 200); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    if ! port_in_use "$p"; then printf '%s\n' "$p"; return 0; fi
  done
  return 1
}

# Single-quotes a value for the shell.
shq() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

# Quotes a value as an SQL string literal.
sqlq() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/''/g")"; }

# PgBouncer in front of the server of DIR: same role and password (SCRAM), listening on 127.0.0.1
# at a free port (set in BOUNCER_PORT). It runs as the cluster's owner (it refuses root).
start_bouncer() {
  local dir="$1" server_port="$2" user="$3" password="$4" database="$5" mode="$6" pool_size="$7"
  if ! command -v pgbouncer >/dev/null 2>&1 && [ ! -x /usr/sbin/pgbouncer ]; then
    [ "$(id -u)" -eq 0 ] || die "pgbouncer is not installed"
    log "installing pgbouncer with apt-get"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pgbouncer >&2
  fi
  local binary; binary="$(command -v pgbouncer || echo /usr/sbin/pgbouncer)"
  mkdir -p "$dir/bouncer"
  printf '"%s" "%s"\n' "$user" "$password" >"$dir/bouncer/userlist.txt"
  local attempt
  for attempt in 1 2 3 4 5; do
    BOUNCER_PORT="$(pick_port)" || die "no free port found"
    {
      printf '[databases]\n%s = host=127.0.0.1 port=%s dbname=%s\n' "$database" "$server_port" "$database"
      printf '[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = %s\nunix_socket_dir =\n' "$BOUNCER_PORT"
      printf 'auth_type = scram-sha-256\nauth_file = %s\n' "$dir/bouncer/userlist.txt"
      printf 'pool_mode = %s\ndefault_pool_size = %s\nmax_client_conn = 2000\n' "$mode" "$pool_size"
      printf 'logfile = %s\npidfile = %s\n' "$dir/bouncer/pgbouncer.log" "$dir/bouncer/pgbouncer.pid"
    } >"$dir/bouncer/pgbouncer.ini"
    chmod 600 "$dir/bouncer/userlist.txt"
    [ "$(id -u)" -eq 0 ] && chown -R "$OWNER" "$dir/bouncer"
    if as_owner "$binary" -d "$dir/bouncer/pgbouncer.ini" >/dev/null 2>&1; then
      local i
      for i in $(seq 1 50); do
        if port_in_use "$BOUNCER_PORT"; then return 0; fi
        sleep 0.1
      done
    fi
    log "pgbouncer on port $BOUNCER_PORT did not start (attempt $attempt)"
    if [ -f "$dir/bouncer/pgbouncer.pid" ]; then kill "$(cat "$dir/bouncer/pgbouncer.pid")" 2>/dev/null || true; fi
  done
  cat "$dir/bouncer/pgbouncer.log" >&2 || true
  die "pgbouncer did not start"
}

cmd_start() {
  local load_sql="" max_connections=50 bouncer_mode="" pool_size=8
  while [ $# -gt 0 ]; do
    case "$1" in
      --load-sql) load_sql="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift 2 ;;
      --max-connections) max_connections="$2"; shift 2 ;;
      --pgbouncer) bouncer_mode="$2"; shift 2 ;;
      --pool-size) pool_size="$2"; shift 2 ;;
      *) die "unknown option: $1" ;;
    esac
  done

  ensure_postgres
  local bindir; bindir="$(find_bindir)"

  OWNER="$(id -un)"
  if [ "$(id -u)" -eq 0 ]; then
    OWNER="postgres"
    getent passwd "$OWNER" >/dev/null || die "system user '$OWNER' is missing"
  fi

  local dir; dir="$(mktemp -d "${TMPDIR:-/tmp}/zarvo-pg.XXXXXX")"
  chmod 755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown "$OWNER" "$dir"

  local user="${PGTEST_ROLE:-zarvo_obo}"
  local password="${PGTEST_ROLE_PASSWORD:-z@r/vo:pw}"
  local database="${PGTEST_ROLE_DATABASE:-zarvo_obo}"

  as_owner "$bindir/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; rm -rf "$dir"; die "initdb failed"; }

  # Only TCP on 127.0.0.1 with passwords, plus the owner's own socket (trust) for set-up.
  cat >"$dir/data/pg_hba.conf" <<EOF
local   all   postgres                  trust
host    all   all        127.0.0.1/32   scram-sha-256
EOF
  [ "$(id -u)" -eq 0 ] && chown "$OWNER" "$dir/data/pg_hba.conf"

  local port started=0 attempt
  for attempt in 1 2 3 4 5; do
    port="$(pick_port)" || die "no free port found"
    cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
max_connections = $max_connections
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
    if as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >/dev/null 2>&1; then
      started=1
      break
    fi
    log "start on port $port failed (attempt $attempt)"
  done
  if [ "$started" -ne 1 ]; then
    cat "$dir/server.log" >&2 || true
    rm -rf "$dir"
    die "the server did not start"
  fi

  local psql="$bindir/psql"
  [ -x "$psql" ] || psql="$(command -v psql)"
  as_owner "$psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres -d postgres >/dev/null <<EOF
CREATE ROLE "$user" LOGIN PASSWORD $(sqlq "$password");
CREATE DATABASE "$database" OWNER "$user";
EOF
  if [ -n "$load_sql" ]; then
    PGPASSWORD="$password" "$psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U "$user" \
      -d "$database" -f "$load_sql" >/dev/null
  fi

  local bouncer_port=""
  if [ -n "$bouncer_mode" ]; then
    case "$bouncer_mode" in transaction|session) ;; *) die "--pgbouncer takes transaction or session" ;; esac
    start_bouncer "$dir" "$port" "$user" "$password" "$database" "$bouncer_mode" "$pool_size"
    bouncer_port="$BOUNCER_PORT"
  fi

  local self; self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
  local stop="$self stop $dir"
  {
    printf 'PGTEST_DIR=%s\n' "$dir"
    printf 'PGTEST_HOST=%s\n' "127.0.0.1"
    printf 'PGTEST_PORT=%s\n' "$port"
    printf 'PGTEST_USER=%s\n' "$user"
    printf 'PGTEST_PASSWORD=%s\n' "$password"
    printf 'PGTEST_DATABASE=%s\n' "$database"
    printf 'PGTEST_STOP=%s\n' "$stop"
    [ -z "$bouncer_port" ] || printf 'PGTEST_BOUNCER_PORT=%s\n' "$bouncer_port"
  } >"$dir/conn.env"
  chmod 600 "$dir/conn.env"

  printf 'export PGTEST_DIR=%s\n' "$(shq "$dir")"
  printf 'export PGTEST_HOST=%s\n' "$(shq 127.0.0.1)"
  printf 'export PGTEST_PORT=%s\n' "$(shq "$port")"
  printf 'export PGTEST_USER=%s\n' "$(shq "$user")"
  printf 'export PGTEST_PASSWORD=%s\n' "$(shq "$password")"
  printf 'export PGTEST_DATABASE=%s\n' "$(shq "$database")"
  printf 'export PGTEST_STOP=%s\n' "$(shq "$stop")"
  [ -z "$bouncer_port" ] || printf 'export PGTEST_BOUNCER_PORT=%s\n' "$(shq "$bouncer_port")"
  printf '# stop with: %s\n' "$stop"
}

cmd_stop() {
  local dir="${1:-}"
  [ -n "$dir" ] || die "usage: $0 stop DIR"
  [ -d "$dir" ] || { log "$dir does not exist"; return 0; }
  # Refuse anything that is not one of our own directories.
  [ -f "$dir/data/PG_VERSION" ] || [ -f "$dir/conn.env" ] || die "$dir is not a test server directory"
  case "$(basename "$dir")" in zarvo-pg.*) ;; *) die "$dir is not a test server directory" ;; esac
  local bindir; bindir="$(find_bindir)" || die "PostgreSQL server binaries not found"
  OWNER="$(stat -c %U "$dir")"
  if [ -f "$dir/bouncer/pgbouncer.pid" ]; then
    kill "$(cat "$dir/bouncer/pgbouncer.pid")" 2>/dev/null || true
  fi
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

# down/up: the server of DIR stops (fast shutdown: sessions are cut) or starts on the same port.
cmd_down_up() {
  local action="$1" dir="${2:-}"
  [ -f "$dir/data/PG_VERSION" ] || die "$dir is not a test server directory"
  local bindir; bindir="$(find_bindir)" || die "PostgreSQL server binaries not found"
  OWNER="$(stat -c %U "$dir")"
  if [ "$action" = down ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
  else
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >/dev/null
  fi
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  down|up) cmd_down_up "$@" ;;
  *) printf 'usage: %s start [--load-sql FILE] [--max-connections N] [--pgbouncer MODE [--pool-size N]] | stop DIR | down DIR | up DIR\n' "$0" >&2; exit 2 ;;
esac
