#pragma once
// Every fallible operation returns Result<T>: the value, or the one
// human-readable text that the caller shows as it stands.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace korv {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace korv
