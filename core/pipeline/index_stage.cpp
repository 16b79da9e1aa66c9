#include "pipeline/index_stage.hpp"

#include <atomic>
#include <fmt/format.h>
#include <span>

#include "index/cqf.hpp"
#include "util/output.hpp"
#include "util/hex.hpp"

namespace zarvo::pipeline {
namespace {

std::atomic<ErrorTextForm> g_error_text_form{nullptr};

std::string error_text(const std::string& message) {
  ErrorTextForm form = g_error_text_form.load(std::memory_order_acquire);
  return form != nullptr ? form(message) : message;
}

// Stores the record and both digests, saves, and reads the metadata back.
util::Status<std::string> write_metadata(index::CQF& cqf, const std::optional<std::string>& api_id,
                                         std::span<const uint8_t, 32> digest) {
  if (api_id) {
    if (auto s = cqf.set_dqz_record(*api_id); !s) return util::Fail(s.error().text);
  }
  if (auto s = cqf.set_sha256_pri(digest); !s) return util::Fail(s.error().text);
  if (auto s = cqf.set_sha256_ext(digest); !s) return util::Fail(s.error().text);
  if (auto s = cqf.serialize(); !s)
    return util::Fail(fmt::format("Failed to save metadata changes to disk: {}", s.error().text));
  if (auto m = cqf.dump_metadata(); !m) return util::Fail(m.error().text);
  return util::Ok{};
}

}  // namespace

void set_index_error_text_form(ErrorTextForm form) { g_error_text_form.store(form, std::memory_order_release); }

std::string index_file_name(const config::CqfSettings& cqf, const std::vector<uint8_t>& digest) {
  std::string directory = cqf.file_path;
  if (!directory.empty() && directory.back() == '/') directory.pop_back();
  if (directory.empty()) directory = ".";
  return directory + "/" + util::to_hex(digest) + cqf.file_suffix;
}

std::optional<std::string> run_index_stage(const config::CqfSettings& cqf,
                                           const std::vector<uint8_t>& digest,
                                           const std::vector<uint64_t>& nmers,
                                           const std::optional<std::string>& api_id) {
  std::string name = index_file_name(cqf, digest);
  if (!cqf.enable_cqf) return std::nullopt;
  if (nmers.empty()) return name;

  // The widths come from the stream's own snapshot, like everything else the stream does: a
  // configure running meanwhile neither changes them nor makes the stream wait.
  auto file = index::CQF::new_from_hashlist(name, cqf.key_bits, cqf.value_bits, nmers);
  if (!file) {
    util::print_line(fmt::format("WARNING: Failed to create Index file: {}", error_text(file.error().text)));
    return name;
  }
  if (digest.size() != 32) {
    util::print_line(fmt::format("WARNING: SHA-256 hash has incorrect length: {} (expected 32)", digest.size()));
    return name;
  }
  if (auto s = write_metadata(*file, api_id, std::span<const uint8_t, 32>(digest.data(), 32)); !s)
    util::print_line(fmt::format("WARNING: Failed to set Index metadata: {}", error_text(s.error())));
  return name;  // the wrapper writes pending changes back when it goes out of scope
}

}  // namespace zarvo::pipeline
