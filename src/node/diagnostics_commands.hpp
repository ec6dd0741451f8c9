#pragma once
// The audit log the Node program keeps, its log file, and small looks at the
// surroundings: a frontend diagnostic line, a TCP reachability probe, and
// revealing a media file's folder.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::node {

Result<Json> audit_read(std::optional<std::uint32_t> limit);
Status audit_clear();
Result<std::string> read_log_file();
void frontend_diagnostic_log(std::string message);
// "online" when a TCP connection to the first resolved address opens within 3 s.
Result<std::string> ping_node(std::string host, std::uint16_t port);
Status reveal_media_file(std::string path);

}  // namespace korv::node
