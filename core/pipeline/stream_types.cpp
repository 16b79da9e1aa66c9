/*
 * Converts a Direction to its text and back; parsing accepts only the exact words "request" and
 * "response", else nullopt.
 */
#include "pipeline/stream_types.hpp"

namespace zarvo::pipeline {

std::string_view direction_name(Direction direction) {
  return direction == Direction::request ? "request" : "response";
}

std::optional<Direction> parse_direction(std::string_view text) {
  if (text == "request") return Direction::request;
  if (text == "response") return Direction::response;
  return std::nullopt;
}

}  // namespace zarvo::pipeline
