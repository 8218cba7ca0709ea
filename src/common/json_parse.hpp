// Reading JSON text into a Json value in time linear in the text, with bounds on nesting and on the
// number of values, so that page data of any shape costs what its size says.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace kurlo {

struct JsonBounds {
  // Levels of arrays and objects; the top value's own level counts.
  std::size_t depth = std::numeric_limits<std::size_t>::max();
  // Values of every kind, containers included.
  std::size_t values = std::numeric_limits<std::size_t>::max();
};

struct JsonParse {
  enum class Stop { kNone, kInvalid, kTooDeep, kTooManyValues };
  Stop stop = Stop::kNone;
  // The parsed value when nothing stopped the parse.
  Json value;
  // The member of the top object that was being read when the parse stopped (empty outside one).
  std::string top_key;
};

// Objects keep their members in the order first seen and a repeated key keeps its last value, as
// the JSON library's own parser does; but members are found through an index, not by walking the
// ones before them, so an object of a million members parses in linear time too. The parser keeps
// its levels on the heap: nothing here recurses.
JsonParse parse_json_bounded(std::string_view text, JsonBounds bounds = {});

}  // namespace kurlo
