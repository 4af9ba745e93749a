#pragma once
// The wait that loses a race (`||` of boost::asio::experimental::awaitable_operators) is
// cancelled. A cancelled wait throws system_error(operation_aborted) by default; the forms
// that take `cancel_quietly` just end instead. A loop that races several sources on every
// turn thus pays no exception for each loser: the unwinding and the formatting of the error's
// message (through gettext) cost far more than the wait itself.
//
// Only for waits whose result nobody reads after a cancellation: a quiet wait that was
// cancelled looks like one that completed.

namespace kelvra_core::util {

struct CancelQuietly {
  explicit CancelQuietly() = default;
};
inline constexpr CancelQuietly cancel_quietly{};

}  // namespace kelvra_core::util
