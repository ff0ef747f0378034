// Passing an error on unchanged: `auto value = ORNIX_TRY(expr);` evaluates a
// std::expected and either yields its value or returns its error from the
// enclosing function (whose error type must be constructible from it). The
// value of a temporary is moved out; that of a named variable is copied, so
// pass calls, not variables that are used again. One
// spelling everywhere, so an early return can never hand back the error of a
// different variable than the one just checked.
#pragma once

#include <expected>
#include <utility>

// A statement expression, so that it works as an expression of the value and
// as a statement for std::expected<void, E>. `__extension__` keeps -Wpedantic
// quiet about the construct, which GCC and Clang both have; the counter gives
// each use its own name, so a TRY inside another's argument shadows nothing.
#define ORNIX_TRY(...) ORNIX_TRY_NAMED_(ORNIX_TRY_CONCAT_(ornix_try_result_, __COUNTER__), __VA_ARGS__)

#define ORNIX_TRY_CONCAT_(a, b) ORNIX_TRY_CONCAT2_(a, b)
#define ORNIX_TRY_CONCAT2_(a, b) a##b
#define ORNIX_TRY_NAMED_(name, ...)                                                \
  __extension__({                                                                  \
    auto&& name = (__VA_ARGS__);                                                   \
    if (!name) return std::unexpected(std::forward<decltype(name)>(name).error()); \
    std::forward<decltype(name)>(name).value();                                    \
  })
