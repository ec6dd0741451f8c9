#include "node/diagnostics_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>

#include "core/caller_path.hpp"
#include "core/caller_place.hpp"
#include "core/sys_error.hpp"
#include "files/caller_item.hpp"
#include "logs/lifecycle_log.hpp"
#include "node/node_api.hpp"
#include "node/node_trace.hpp"
#include "platform/opener.hpp"

namespace korv::node {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDiagnosticChars = 4000;
constexpr auto kConnectLimit = std::chrono::seconds(3);

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    auto lead = static_cast<unsigned char>(text[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return text.substr(0, std::min(i, text.size()));
}

bool connects_within(const addrinfo& address, std::chrono::milliseconds limit) {
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
      int error = 0;
      socklen_t len = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

Result<Json> audit_read(std::optional<std::uint32_t> limit) {
  try {
    auto out = run_node_api({"audit-read", std::to_string(limit.value_or(200))});
    if (!out) return fail(std::move(out.error()));
    return unwrap_data<Json>(*out, "Failed to parse audit response");
  } catch (const std::exception& e) {
    return fail("Audit read failed: {}", e.what());
  }
}

Status audit_clear() {
  // The reply is not read: a failure the Node program reports is not ours.
  auto out = run_node_api({"audit-clear"});
  if (!out) return fail(std::move(out.error()));
  return {};
}

Result<std::string> read_log_file() {
  auto out = run_node_api({"read-log-file"});
  if (!out) return fail(std::move(out.error()));
  auto data = unwrap_json(*out);
  if (!data) return fail(std::move(data.error()));
  return data->is_string() ? data->get<std::string>() : std::string();
}

void frontend_diagnostic_log(std::string message) {
  const std::string_view kept = first_chars(message, kDiagnosticChars);
  stderr_line("[frontend-diagnostic] {}", kept);
  auto doc = json::parse(kept);
  if (!doc || !doc->is_object()) return;
  auto kind = doc->find("kind");
  if (kind != doc->end() && kind->is_string() && *kind == "ui-lifecycle")
    logs::append_app_lifecycle_event("ui-lifecycle", std::move(*doc));
}

Result<std::string> ping_node(std::string host, std::uint16_t port) {
  // "[::1]" is an address written with its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // The lookup reads a C string: a host holding a NUL would be looked up cut
  // short, as another name. It names no host.
  int rc = paths::usable(host) ? ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) : EAI_NONAME;
  if (rc != 0) return fail("DNS resolution failed: {}", rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  if (!found) return std::string("offline");
  // Only the first address is tried.
  return std::string(connects_within(*found, kConnectLimit) ? "online" : "offline");
}

Status reveal_media_file(std::string path) {
  const fs::path file(path);
  if (!paths::usable(path) || !file.is_absolute()) return fail("The local media file is missing or unavailable.");
  // The file judged on the resolver's walk: another user's link in a shared
  // folder, on the way or at the name, is refused, not followed.
  auto item = file_browser::find_item(path, files::AtEnd::Follow);
  if (!item && !file_browser::names_nothing(item.error()) && item.error() != errno_text(EISDIR))
    return fail("Could not open the media folder: {}", item.error());
  if (!item || !item->followed || !S_ISREG(item->followed->st_mode))
    return fail("The local media file is missing or unavailable.");
  if (!file.has_relative_path() || !file.has_parent_path()) return fail("The media folder is unavailable.");
  // The folder that holds the name, as the walk found it (links resolved),
  // is what the opener gets: no path the walk did not judge.
  auto holder = files::find_place(path, files::AtEnd::Keep);
  if (!holder) return fail("Could not open the media folder: {}", holder.error());
  if (auto opened = opener::open_with_desktop(holder->folder_path.string()); !opened)
    return fail("Could not open the media folder: {}", opened.error());
  return {};
}

}  // namespace korv::node
