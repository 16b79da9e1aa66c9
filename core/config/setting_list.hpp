// Every setting of the configuration, declared once. From each line come the optional field of the
// record (processor_config.hpp), the field of the resolved settings with its default
// (settings.hpp), the default record, resolve(), the environment step, the document and override
// keys that set it (config_map.cpp) and its row in the table of settings (setting_table.cpp).
//
// Columns: X(section, field, type, default, reading, variables, keys)
//   section    where the field lives: top (ProcessorConfig itself), sha256, json, chunker, obo,
//              connection (OboConfig's connection fields, which resolve() leaves alone: a missing
//              host is an error of the connection, not something to fill in) or cqf
//   reading    how a variable and a document value are read (setting_reading.hpp)
//   variables  environment variables, first usable one wins: ("A", "B"), or () for none
//   keys       document keys, first usable one wins; "*" is the target that
//              "Dependencies.postgres-db.useTarget" names
//
// Adding a setting: one line here, then read it where it is used (config::resolve(...).field).
// Written out by hand, because they are not plain values: chunker.chunker_type (there is only the
// AE chunker; the document key warns about other names), obo.use_target (it picks the target the
// connection keys are read from) and cqf.metadata (the index file's metadata, given by the caller,
// with no default).
#pragma once

#define ZARVO_TOP_SETTINGS(X)                                                                             \
  X(top, buffer_size, uint64_t, 16777216, size, ("BUFFER_SIZE"), ("buffer_size"))                         \
  X(top, debug_mode, bool, false, flag, ("DEBUG_MODE"), ("debug_mode"))                                   \
  X(top, max_chunk_size, uint64_t, 4096, size, ("MAX_CHUNK_SIZE"), ("max_chunk_size"))                    \
  X(top, min_object_length, uint64_t, 64, size, ("MIN_OBJECT_LENGTH"), ("GLOBAL.minObjSize"))

#define ZARVO_SHA256_SETTINGS(X)                                                                          \
  X(sha256, include_chunk_size, bool, false, flag, ("SHA256_INCLUDE_CHUNK_SIZE"),                        \
    ("sha256.include_chunk_size"))                                                                        \
  X(sha256, skip_sha_list, bool, false, flag_key_inverted, ("SHA256_SKIP_SHA_LIST"),                     \
    ("RKCQF.enterSha256nmers"))                                                                           \
  X(sha256, null_msg_sha256s, std::vector<std::string>, {}, internal, (), ())

#define ZARVO_JSON_SETTINGS(X)                                                                            \
  X(json, max_buffer_size, uint64_t, 16777216, size, ("JSON_MAX_BUFFER_SIZE"), ("dqz_genai_lib.maxBodyLen")) \
  X(json, min_object_length, uint64_t, 64, size, ("JSON_MIN_OBJECT_LENGTH"), ("GLOBAL.minObjSize"))        \
  X(json, parse_nested, bool, true, flag, ("JSON_PARSE_NESTED"), ("dqz_genai_lib.parseNested"))           \
  X(json, enable_json, bool, true, flag, ("ENABLE_JSON"), ("dqz_genai_lib.processPipeline.enableJSON"))   \
  /* nesting past this many levels is not read: the JSON stage stops there, the guard reads the rest  \
     as plain text */                                                                                     \
  X(json, max_depth, uint64_t, 512, size, ("JSON_MAX_DEPTH"), ("dqz_genai_lib.maxJsonDepth"))

#define ZARVO_CHUNKER_SETTINGS(X)                                                                         \
  X(chunker, min_object_length, uint64_t, 64, size, (), ("GLOBAL.minObjSize"))                             \
  X(chunker, max_block_size, uint64_t, 192, size, ("CHUNKER_MAX_BLOCK_SIZE"), ("RKCQF.maxChunkSize"))     \
  X(chunker, min_block_size, uint64_t, 64, size, ("CHUNKER_MIN_BLOCK_SIZE"), ("RKCQF.minChunkSize"))      \
  X(chunker, avg_block_size, uint64_t, 128, size, ("CHUNKER_AVG_BLOCK_SIZE"), ("RKCQF.avgChunkSize"))     \
  X(chunker, no_skip_whitespace, bool, false, flag_inverted, ("CHUNKER_SKIP_WHITESPACE"),                 \
    ("RKCQF.skipWhitespace"))                                                                             \
  X(chunker, key_bits, uint32_t, 32, size32, ("CHUNKER_KEY_BITS"), ("RKCQF.keyBits"))                      \
  X(chunker, ae_window, uint64_t, 64, size, ("CHUNKER_AE_WINDOW"), ("RKCQF.aeWindow"))

#define ZARVO_OBO_SETTINGS(X)                                                                             \
  X(obo, enable_obo, bool, false, flag, ("ENABLE_OBO"), ("dqz_genai_lib.processPipeline.enableOBO"))      \
  X(obo, max_wait_seconds, uint64_t, 30, size, ("OBO_MAX_WAIT_SECONDS"), ("dqz_genai_lib.maxWaitSecs"))   \
  X(obo, poll_seconds, uint64_t, 5, size, ("OBO_POLL_SECONDS"), ("dqz_genai_lib.pollSecs"))               \
  /* database connections a process keeps open for decisions (its pool's limit) */                        \
  X(obo, pool_size, uint64_t, 5, size, ("OBO_POOL_SIZE"), ("dqz_genai_lib.oboPoolSize"))                  \
  /* prepared statements by name on each connection: faster on a direct connection, but they do not   \
     survive PgBouncer in transaction mode */                                                             \
  X(obo, postgres_named_statements, bool, false, flag, ("POSTGRES_NAMED_STATEMENTS"), ())

// Their variables are read when the default record is built too, so that the check for a host
// sees the environment's.
#define ZARVO_CONNECTION_SETTINGS(X)                                                                      \
  X(connection, postgres_host, std::string, std::nullopt, text, ("POSTGRES_HOST", "DQZ_POSTGRES_HOST"),  \
    ("Dependencies.postgres-db.targets.*.host"))                                                          \
  X(connection, postgres_port, std::string, "5432", port, ("POSTGRES_PORT", "DQZ_POSTGRES_PORT"),        \
    ("Dependencies.postgres-db.targets.*.port"))                                                          \
  X(connection, postgres_user, std::string, "postgres", text, ("POSTGRES_USER", "DQZ_POSTGRES_USER"),    \
    ("Dependencies.postgres-db.targets.*.accessKey"))                                                     \
  X(connection, postgres_password, std::string, kDefaultPostgresPassword, secret,                        \
    ("POSTGRES_PASSWORD", "DQZ_POSTGRES_PASSWORD"), ("Dependencies.postgres-db.targets.*.secretKey"))    \
  X(connection, postgres_database, std::string, "obo_db", text, ("POSTGRES_DATABASE", "DQZ_POSTGRES_DATABASE"), \
    ("Dependencies.postgres-db.targets.*.dbName", "Dependencies.postgres-db.targets.*.database"))

#define ZARVO_CQF_SETTINGS(X)                                                                             \
  /* an absent path is the system's temporary directory */                                               \
  X(cqf, file_path, std::string, temp_dir_text(), text, ("CQF_FILE_PATH"), ())                            \
  X(cqf, file_suffix, std::string, ".ccqf", text, ("CQF_FILE_SUFFIX"), ("GLOBAL.filenameSuffixes.index")) \
  /* fixed: the index always uses 32-bit keys (the environment step sets it) */                           \
  X(cqf, key_bits, uint64_t, 32, fixed, (), ())                                                           \
  X(cqf, value_bits, uint64_t, 12, size, ("CQF_VALUE_BITS"), ("RKCQF.valueBits"))                         \
  /* the environment step raises it to kMinLog2Slots */                                                   \
  X(cqf, log2_slots, uint32_t, 12, size32, ("CQF_LOG2_SLOTS"), ("RKCQF.log2Slots"))                        \
  X(cqf, debug, bool, false, flag, ("CQF_DEBUG"), ("RKCQF.debugCqf"))                                     \
  X(cqf, auto_resize_cqf, bool, true, flag, ("CQF_AUTO_RESIZE"), ("RKCQF.autoResize"))                    \
  X(cqf, enable_cqf, bool, false, flag, ("CQF_ENABLE_CQF"), ("dqz_genai_lib.processPipeline.enableCQF"))  \
  X(cqf, push_cqf, bool, false, flag, ("CQF_PUSH_CQF"), ("dqz_genai_lib.processPipeline.pushCQF"))

// Every setting, section by section, in the order of the table of settings.
#define ZARVO_ALL_SETTINGS(X)                                                                             \
  ZARVO_TOP_SETTINGS(X)                                                                                   \
  ZARVO_SHA256_SETTINGS(X)                                                                                \
  ZARVO_JSON_SETTINGS(X)                                                                                  \
  ZARVO_CHUNKER_SETTINGS(X)                                                                               \
  ZARVO_OBO_SETTINGS(X)                                                                                   \
  ZARVO_CONNECTION_SETTINGS(X)                                                                            \
  ZARVO_CQF_SETTINGS(X)

// ("A", "B") -> "A", "B"
#define ZARVO_UNPAREN(...) __VA_ARGS__

// A section's record (or resolved settings) within the whole, and its prefix in a setting's name.
#define ZARVO_SECTION(section, whole) ZARVO_SECTION_##section(whole)
#define ZARVO_SECTION_top(whole) (whole)
#define ZARVO_SECTION_sha256(whole) (whole).sha256
#define ZARVO_SECTION_json(whole) (whole).json
#define ZARVO_SECTION_chunker(whole) (whole).chunker
#define ZARVO_SECTION_obo(whole) (whole).obo
#define ZARVO_SECTION_connection(whole) (whole).obo
#define ZARVO_SECTION_cqf(whole) (whole).cqf
#define ZARVO_SETTING_NAME(section, field) ZARVO_PREFIX_##section #field
#define ZARVO_PREFIX_top ""
#define ZARVO_PREFIX_sha256 "sha256."
#define ZARVO_PREFIX_json "json."
#define ZARVO_PREFIX_chunker "chunker."
#define ZARVO_PREFIX_obo "obo."
#define ZARVO_PREFIX_connection "obo."
#define ZARVO_PREFIX_cqf "cqf."
