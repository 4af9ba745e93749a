#pragma once
// A record that is exactly one of a few alternatives, built implicitly from any of them:
//
//   struct ShapeCases { struct Circle { double r; ... }; struct Square { ... }; };
//   struct Shape : ShapeCases, util::OneOf<ShapeCases::Circle, ShapeCases::Square> {
//     using OneOf::OneOf;
//   };
//   Shape s = Shape::Circle{2};
//   if (auto* c = s.get_if<Shape::Circle>()) ...;  s.is<Shape::Square>();  std::visit(f, s.value);
//
// The cases live in a base of their own so that they are named after the record (Shape::Circle)
// and can be listed before the record's own base.
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvra_core::util {

template <class... Alts>
struct OneOf {
  using Value = std::variant<Alts...>;
  Value value;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Value, T&&> &&
                                              !std::is_base_of_v<OneOf, std::remove_cvref_t<T>>>>
  OneOf(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <class T>
  T* get_if() { return std::get_if<T>(&value); }

  friend bool operator==(const OneOf&, const OneOf&) = default;
};

}  // namespace kelvra_core::util
