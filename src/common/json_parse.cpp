#include "common/json_parse.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kurlo {
namespace {

using Members = Json::object_t::Container;

// Objects up to this size are searched member by member; larger ones get an index.
constexpr std::size_t kIndexFrom = 16;

class LinearDom {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  LinearDom(JsonParse& out, JsonBounds bounds) : out_(out), bounds_(bounds) {}

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return place(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return place(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return place(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return place(Json(v)) != nullptr; }
  // The lexer clears its buffer before the next token, so the text can be taken, not copied.
  bool string(string_t& v) { return place(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return place(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& name);
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    stopped(JsonParse::Stop::kInvalid);
    return false;
  }

 private:
  // Positions of an object's members by the hash of their keys: open addressing over a table at
  // most half full, holding position + 1 (0 is a free slot). The keys stay in the object itself.
  struct Index {
    std::vector<std::size_t> hashes;
    std::vector<std::uint32_t> slots;
  };
  struct Level {
    Json* value;
    // Made once the object is large enough to need it.
    std::unique_ptr<Index> index;
  };

  void stopped(JsonParse::Stop why) {
    if (out_.stop == JsonParse::Stop::kNone) out_.stop = why;
  }
  Json* place(Json&& v);
  bool open(Json&& v);
  bool close() {
    levels_.pop_back();
    return true;
  }

  JsonParse& out_;
  JsonBounds bounds_;
  std::size_t values_ = 0;
  std::vector<Level> levels_;
  // Where the value after the last key goes.
  Json* member_ = nullptr;
};

Json* LinearDom::place(Json&& v) {
  if (++values_ > bounds_.values) {
    stopped(JsonParse::Stop::kTooManyValues);
    return nullptr;
  }
  if (levels_.empty()) {
    out_.value = std::move(v);
    return &out_.value;
  }
  Json& container = *levels_.back().value;
  if (container.is_array()) {
    auto& items = container.get_ref<Json::array_t&>();
    items.push_back(std::move(v));
    return &items.back();
  }
  *member_ = std::move(v);
  return member_;
}

bool LinearDom::open(Json&& v) {
  if (levels_.size() >= bounds_.depth) {
    stopped(JsonParse::Stop::kTooDeep);
    return false;
  }
  Json* at = place(std::move(v));
  if (!at) return false;
  levels_.push_back(Level{at, nullptr});
  return true;
}

// A keyed hash (SipHash) with a key of this process's own: with a fixed hash a page could choose
// member names that all land in one run of the table and make each lookup walk all the others.
std::size_t key_hash(std::string_view key) {
  static const auto secret = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    for (std::size_t got = 0; got < k.size();) {
      const ssize_t n = getrandom(k.data() + got, k.size() - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    return k;
  }();
  std::uint64_t out = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), reinterpret_cast<const unsigned char*>(key.data()),
                   key.size(), secret.data());
  return static_cast<std::size_t>(out);
}

// The slot that holds `key`, or the free slot where it goes.
std::uint32_t& find_slot(std::vector<std::uint32_t>& slots, const Members& members,
                         const std::vector<std::size_t>& hashes, std::string_view key, std::size_t hash) {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    std::uint32_t& slot = slots[at];
    if (slot == 0) return slot;
    const std::size_t position = slot - 1;
    if (hashes[position] == hash && members[position].first == key) return slot;
  }
}

void rebuild(std::vector<std::uint32_t>& slots, const Members& members,
             const std::vector<std::size_t>& hashes) {
  slots.assign(std::max<std::size_t>(64, std::bit_ceil(members.size() * 2)), 0);
  for (std::size_t i = 0; i < members.size(); ++i)
    find_slot(slots, members, hashes, members[i].first, hashes[i]) = static_cast<std::uint32_t>(i + 1);
}

bool LinearDom::key(string_t& name) {
  if (levels_.size() == 1) out_.top_key = name;
  Level& level = levels_.back();
  auto& members = static_cast<Members&>(level.value->get_ref<Json::object_t&>());
  if (Index* index = level.index.get()) {
    const std::size_t hash = key_hash(name);
    std::uint32_t& slot = find_slot(index->slots, members, index->hashes, name, hash);
    if (slot != 0) {
      member_ = &members[slot - 1].second;
      return true;
    }
    members.emplace_back(std::move(name), nullptr);
    index->hashes.push_back(hash);
    slot = static_cast<std::uint32_t>(members.size());
    if (members.size() * 2 > index->slots.size()) rebuild(index->slots, members, index->hashes);
    member_ = &members.back().second;
    return true;
  }
  for (auto& member : members) {
    if (member.first == name) {
      member_ = &member.second;
      return true;
    }
  }
  members.emplace_back(std::move(name), nullptr);
  if (members.size() >= kIndexFrom) {
    level.index = std::make_unique<Index>();
    level.index->hashes.reserve(members.size() * 2);
    for (const auto& member : members) level.index->hashes.push_back(key_hash(member.first));
    rebuild(level.index->slots, members, level.index->hashes);
  }
  member_ = &members.back().second;
  return true;
}

}  // namespace

JsonParse parse_json_bounded(std::string_view text, JsonBounds bounds) {
  JsonParse out;
  LinearDom dom(out, bounds);
  const bool ok = Json::sax_parse(text, &dom, nlohmann::detail::input_format_t::json, true, false);
  if (!ok && out.stop == JsonParse::Stop::kNone) out.stop = JsonParse::Stop::kInvalid;
  if (out.stop != JsonParse::Stop::kNone) out.value = Json();
  return out;
}

}  // namespace kurlo
