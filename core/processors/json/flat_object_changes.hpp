// FlatObjectChanges: one snapshot of the JSON stage's flat object, told as the difference from the
// snapshot before it.
//
// The flat object only grows (a path, once kept, stays; its value may be replaced), so a snapshot
// is the previous snapshot with some values replaced and some members added. A consumer that
// keeps its own copy of the previous snapshot rebuilds the new one in time proportional to the
// changes (plus a copy of its own container), instead of receiving and converting every member of
// every snapshot again.
//
//   previous (a -> 1, c -> 2) + changes {b -> 5 added, c -> 3} = (a -> 1, b -> 5, c -> 3)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::processors {

// A member's value as the stage types it: null, a boolean, an integer, a double or a string. The
// text of a string lives in the stage's own storage (valid while its processor lives), so a value
// costs one small allocation where a JSON value would cost three.
struct FlatValue {
  enum class Kind : uint8_t { Null, Boolean, Integer, Float, String };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string_view text;  // Kind::String

  bool is_string() const { return kind == Kind::String; }
  nlohmann::json to_json() const;
};

// A member's value. It never changes once made (a replaced member gets a new one), so the stage's
// flat object and the changes it hands out share it instead of copying the text.
using SharedJsonValue = std::shared_ptr<const FlatValue>;

struct FlatObjectChanges {
  struct Member {
    std::string_view path;  // the flat object's own key: valid while its processor lives
    SharedJsonValue value;
    bool added = false;  // the path is not in the previous snapshot (else its value is replaced)
  };

  // Added and replaced members, each path once, in ascending byte order of the paths.
  std::vector<Member> members;
  // Every added path sorts after every path of the previous snapshot: the new snapshot, in key
  // order, is the previous one (some values replaced) followed by the added members.
  bool appends_only = true;
  // Members of the new snapshot.
  size_t size = 0;
};

}  // namespace zarvo::processors
