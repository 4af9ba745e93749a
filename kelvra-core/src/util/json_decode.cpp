/*
 * Parses JSON text into a Document, recording the members of each object in the order they appear
 * in the text and keeping the values of repeated keys rather than dropping them. It also builds
 * the error messages used when decoding that JSON, in the form "invalid type: integer `3`,
 * expected a string". parse_document runs the SAX builder over the text. describe, one_of and
 * to_compact_string turn values and variant lists into the wording those messages use.
 */
#include "kelvra/core/util/json_decode.hpp"

#include <fmt/format.h>

namespace kelvra_core::util::json {

namespace {

std::string describe_float(double v) {
  std::string text = fmt::format("{}", v);
  // 'n' catches "inf" and "nan", and 'e' catches exponents such as "1e+20", so only plain whole
  // numbers get the suffix and still read as floating point.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "2" -> "2.0"; inf/nan untouched
  return text;
}

// Builds the value of a text while noting, per object, its members in the order of the text.
class DocumentBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool v) override { return place(Json(v)); }
  bool number_integer(number_integer_t v) override { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
  bool string(string_t& v) override { return place(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The parser quotes the token it stopped in ("; last read: '...'"), which can be part of a
    // token or secret of a reply cut short; messages reach logs and users, so keep the place
    // and the reason only.
    error_ = e.what();
    if (const std::size_t quote = error_.find("; last read: "); quote != std::string::npos) error_.resize(quote);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Stores a finished value under its parent and returns its address. Containers stay reachable
  // through stack_ until their closing bracket, so the values placed next land inside them.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      doc_.value = std::move(v);
      return &doc_.value;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto& object = parent.get_ref<Json::object_t&>();
    auto& members = doc_.order[&object];
    // The key is the one the preceding key() call saved.
    auto [it, inserted] = object.try_emplace(key_);
    if (!inserted) {
      // The earlier value moves aside and its member points at it there. The index of each
      // key's latest member is built only once an object repeats a key.
      auto& latest = latest_member_[&object];
      // Example {"a":1,"b":2,"a":3}: at the second "a", latest becomes {a:0,b:1}, 1 moves to
      // overwritten, and members[0] points at it. Then members gains index 2 for the new 3, and
      // latest[a] becomes 2, so a third "a" would move 3 aside through members[2].
      if (latest.empty())
        for (size_t i = 0; i < members.size(); ++i) latest[members[i].key] = i;
      doc_.overwritten.push_back(std::move(it->second));
      members[latest[&it->first]].value = &doc_.overwritten.back();
    }
    it->second = std::move(v);
    members.push_back(Member{&it->first, &it->second});
    // Once an object has its index, every later member must update it, or a later repeat would fix
    // up the wrong member.
    if (auto latest = latest_member_.find(&object); latest != latest_member_.end())
      latest->second[&it->first] = members.size() - 1;
    return &it->second;
  }
  bool open(Json&& v) {
    // Depth is checked before placing, so an over-deep container is never added to the document.
    if (stack_.size() >= kMaxNesting) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Document& doc_;
  std::unordered_map<const Json::object_t*, std::unordered_map<const std::string*, size_t>> latest_member_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", describe_float(value.get<double>()));
    case Json::value_t::string: return "string " + to_compact_string(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

DecodeError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }
DecodeError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }
// The value is described with its type and content, for example "invalid type: boolean `true`,
// expected a string".
DecodeError invalid_type(const Json& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}
DecodeError invalid_value(const Json& value, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(value), expected)};
}
DecodeError invalid_length(size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}
DecodeError unknown_variant(std::string_view tag, const std::vector<std::string_view>& variants) {
  return {fmt::format("unknown variant `{}`, expected {}", tag, one_of(variants))};
}

// Example: {"a","b","c"} gives "one of `a`, `b`, `c`", and {"a","b"} gives "`a` or `b`".
std::string one_of(const std::vector<std::string_view>& variants) {
  switch (variants.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", variants[0]);
    case 2: return fmt::format("`{}` or `{}`", variants[0], variants[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < variants.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", variants[i]);
      return out;
    }
  }
}

std::string to_compact_string(const Json& value) {
  // The indent of -1 gives a single line without spaces. The replace handler writes U+FFFD for
  // invalid UTF-8 instead of throwing, so describing a string cannot fail.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A quick scan for brackets that does not check the text is valid JSON. Brackets inside strings
// are skipped, with escaped quotes taken into account. A closing bracket at depth zero is ignored
// rather than driving the count below zero. It returns true as soon as the depth passes
// kMaxNesting.
bool nests_too_deep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<std::unique_ptr<Document>, DecodeError> parse_document(std::string_view text) {
  // The JSON reader would skip a byte-order mark; it is not white space, so the text is refused.
  if (text.starts_with("\xEF\xBB\xBF")) return Err(DecodeError{"expected value at line 1 column 1"});
  // Built on the heap, so the pointers the builder records into the document keep pointing at the
  // same object once it is returned.
  auto doc = std::make_unique<Document>();
  DocumentBuilder builder(*doc);
  // The last argument makes the parse strict, so anything after the first value is an error.
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  // The builder can stop without a message, for example on binary input, and then the generic text
  // is used.
  if (!ok) return Err(DecodeError{builder.error().empty() ? "invalid JSON" : builder.error()});
  return doc;
}

}  // namespace kelvra_core::util::json
