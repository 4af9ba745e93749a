#pragma once
// Declarative JSON decoding of records with fixed, human-readable decoder messages:
//   "missing field `{}`", "duplicate field `{}`", "invalid type: {}, expected {}",
//   "invalid value: {}, expected {}", "invalid length {}, expected {}",
//   "unknown variant `{}`, expected {}".
//
// A record is read from an object (members matched by key, unknown ones skipped) or from an
// array of its fields in declaration order. Declare a record once:
//
//   template <> struct json::RecordSpec<JobAck> {
//     static constexpr std::string_view name = "JobAck";
//     static constexpr auto fields = std::make_tuple(
//         json::field("status", &JobAck::status),
//         json::field("cancel_requested", &JobAck::cancel_requested, json::Missing::Default));
//   };
//
// `std::optional` members are absent when their member is missing (but still need their
// element in the array form); `Missing::Default` members keep the record's default value
// when missing and may be left out at the end of the array form; `Missing::DefaultOrNull`
// members keep it when null, too.
//
// Members are decoded one by one, so the first wrong member is the error; missing members are
// reported only after the last one. `decode<T>(value)` works on an already parsed value (where a
// repeated key has kept its later value) and meets the members in the value's own key order.
// `decode_text<T>(text)` parses the text itself and meets them in the order of the text: it
// refuses a record field given twice in one object where the second one stands, and anything but
// white space after the value.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <type_traits>
#include <vector>

#include "kelvra/core/util/result.hpp"

namespace kelvra_core::util::json {

using Json = nlohmann::json;

struct DecodeError {
  std::string message;
};

template <class T>
using Decoded = Result<T, DecodeError>;

// How a value is named in decoder messages: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);

DecodeError missing_field(std::string_view key);
DecodeError duplicate_field(std::string_view key);
DecodeError invalid_type(const Json& value, std::string_view expected);
DecodeError invalid_value(const Json& value, std::string_view expected);
DecodeError invalid_length(size_t length, std::string_view expected);
DecodeError unknown_variant(std::string_view tag, const std::vector<std::string_view>& variants);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& variants);

// Compact text of a value; invalid UTF-8 in strings is replaced rather than thrown on.
std::string to_compact_string(const Json& value);

// One member of an object as the text gave it; a key given twice appears twice, each time with
// the value that stood there.
struct Member {
  const std::string* key;
  const Json* value;
};

// The members of every non-empty object of a parsed text, in the order of the text.
using MemberOrder = std::unordered_map<const Json::object_t*, std::vector<Member>>;

struct Context {
  const MemberOrder* order = nullptr;  // null: the value's own key order, no repeated keys
};

// A parsed text together with the order of its members.
struct Document {
  Json value;
  MemberOrder order;
  std::deque<Json> overwritten;  // the earlier values of repeated keys, at fixed addresses
};

// Calls `visit(key, value)` for each member of `object` (a JSON object), in the order of the
// text when the context knows it (a key given twice is visited twice), else in key order. Stops
// at, and returns, the first false of `visit`.
template <class Visit>
bool for_each_member(const Json& object, const Context& ctx, Visit&& visit) {
  const auto& members = object.get_ref<const Json::object_t&>();
  if (ctx.order) {
    if (auto it = ctx.order->find(&members); it != ctx.order->end()) {
      for (const Member& m : it->second)
        if (!visit(*m.key, *m.value)) return false;
      return true;
    }
  }
  for (const auto& [key, value] : members)
    if (!visit(key, value)) return false;
  return true;
}

// Deeper nesting of arrays and objects than this is not valid JSON for any reader here: copying,
// comparing, printing or freeing such a value recurses as deep as the text nests.
inline constexpr size_t kMaxNesting = 128;

// Whether the text opens more than kMaxNesting arrays or objects inside each other (a quick
// scan for readers that do not go through parse_document).
bool nests_too_deep(std::string_view text);

// Parses a whole text: one JSON value with only white space around it (no byte-order mark),
// nested at most kMaxNesting deep.
Result<std::unique_ptr<Document>, DecodeError> parse_document(std::string_view text);

// ---- record declarations -------------------------------------------------------------

// Default: a missing member keeps the record's default (null is decoded like any value).
// DefaultOrNull: a missing member and a null one both keep the default.
enum class Missing { Required, Default, DefaultOrNull };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Missing missing;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Missing missing = Missing::Required) {
  return {key, member, missing};
}

template <class T>
struct RecordSpec;  // specialise for each record

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(RecordSpec<T>::fields)>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- value decoders ------------------------------------------------------------------

template <class T, class = void>
struct Decoder;

template <class T>
Decoded<T> decode_value(const Json& value, const Context& ctx) {
  return Decoder<T>::decode(value, ctx);
}

template <>
struct Decoder<Json> {
  static Decoded<Json> decode(const Json& value, const Context&) { return value; }
};

template <>
struct Decoder<std::string> {
  static Decoded<std::string> decode(const Json& value, const Context&) {
    if (!value.is_string()) return Err(invalid_type(value, "a string"));
    return value.get_ref<const Json::string_t&>();
  }
};

template <>
struct Decoder<bool> {
  static Decoded<bool> decode(const Json& value, const Context&) {
    if (!value.is_boolean()) return Err(invalid_type(value, "a boolean"));
    return value.get<bool>();
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Decoded<T> decode(const Json& value, const Context&) {
    constexpr auto name = integer_name<T>();
    if (value.is_number_unsigned()) {
      auto v = value.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Err(invalid_value(value, name));
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      auto v = value.get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return Err(invalid_value(value, name));
      return static_cast<T>(v);
    }
    return Err(invalid_type(value, name));
  }
};

template <>
struct Decoder<double> {
  static Decoded<double> decode(const Json& value, const Context&) {
    if (!value.is_number()) return Err(invalid_type(value, "f64"));
    return value.get<double>();
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const Json& value, const Context& ctx) {
    if (value.is_null()) return std::optional<T>{};
    auto inner = decode_value<T>(value, ctx);
    if (!inner) return Err(std::move(inner).error());
    return std::optional<T>(std::move(inner).value());
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const Json& value, const Context& ctx) {
    if (!value.is_array()) return Err(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(std::min<size_t>(value.size(), 1024));
    for (const auto& element : value) {
      auto item = decode_value<T>(element, ctx);
      if (!item) return Err(std::move(item).error());
      out.push_back(std::move(item).value());
    }
    return out;
  }
};

// ---- records -------------------------------------------------------------------------

template <class T>
std::string expecting_text() {
  return "struct " + std::string(RecordSpec<T>::name);
}

template <class T>
std::string array_expecting_text() {
  return expecting_text<T>() + " with " + std::to_string(std::tuple_size_v<decltype(RecordSpec<T>::fields)>) +
         " elements";
}

namespace detail {

template <class T, class F>
bool decode_field_into(T& out, const F& f, const Json& value, const Context& ctx, std::optional<DecodeError>& error) {
  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
  if (f.missing == Missing::DefaultOrNull && value.is_null()) return true;
  auto decoded = decode_value<M>(value, ctx);
  if (!decoded) {
    error = std::move(decoded).error();
    return false;
  }
  out.*(f.member) = std::move(decoded).value();
  return true;
}

template <class T>
Decoded<T> decode_object(const Json& value, const Context& ctx) {
  constexpr auto& fields = RecordSpec<T>::fields;
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  T out{};
  std::optional<DecodeError> error;
  std::array<bool, count> seen{};
  // A wrong member is reported where it stands, before any missing one; a record field given
  // again is refused where it is given again.
  bool ok = for_each_member(value, ctx, [&](const std::string& key, const Json& member) {
    size_t index = 0;
    return std::apply(
        [&](const auto&... f) {
          return ([&] {
            size_t i = index++;
            if (f.key != key) return true;
            if (seen[i]) {
              error = duplicate_field(key);
              return false;
            }
            seen[i] = true;
            return decode_field_into(out, f, member, ctx, error);
          }() && ...);
        },
        fields);
  });
  if (!ok) return Err(std::move(*error));
  size_t index = 0;
  ok = std::apply(
      [&](const auto&... f) {
        return ([&] {
          using M = std::remove_cvref_t<decltype(out.*(f.member))>;
          if (seen[index++] || f.missing != Missing::Required || IsOptional<M>::value) return true;
          error = missing_field(f.key);
          return false;
        }() && ...);
      },
      fields);
  if (!ok) return Err(std::move(*error));
  return out;
}

template <class T>
Decoded<T> decode_array(const Json& value, const Context& ctx) {
  constexpr auto& fields = RecordSpec<T>::fields;
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  T out{};
  std::optional<DecodeError> error;
  size_t index = 0;
  bool ok = std::apply(
      [&](const auto&... f) {
        return ([&] {
          size_t i = index++;
          if (i < value.size()) return decode_field_into(out, f, value[i], ctx, error);
          if (f.missing != Missing::Required) return true;
          error = invalid_length(i, array_expecting_text<T>());
          return false;
        }() && ...);
      },
      fields);
  if (!ok) return Err(std::move(*error));
  if (value.size() > count) return Err(invalid_length(value.size(), "fewer elements in array"));
  return out;
}

}  // namespace detail

template <class T>
struct Decoder<T, std::enable_if_t<IsRecord<T>::value>> {
  static Decoded<T> decode(const Json& value, const Context& ctx) {
    if (value.is_object()) return detail::decode_object<T>(value, ctx);
    if (value.is_array()) return detail::decode_array<T>(value, ctx);
    return Err(invalid_type(value, expecting_text<T>()));
  }
};

// ---- entry points --------------------------------------------------------------------

// Decodes an already parsed value; a key repeated in the original text kept its later value.
template <class T>
Decoded<T> decode(const Json& value) {
  return decode_value<T>(value, Context{});
}

// Decodes a parsed document in the order of its text, refusing a record field given twice in
// one object.
template <class T>
Decoded<T> decode_strict(const Document& document) {
  return decode_value<T>(document.value, Context{&document.order});
}

// Parses `text` and decodes it strictly (see decode_strict).
template <class T>
Decoded<T> decode_text(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return Err(std::move(document).error());
  return decode_strict<T>(**document);
}

}  // namespace kelvra_core::util::json
