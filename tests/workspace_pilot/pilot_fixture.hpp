#pragma once
// The common ground of the Team workspace tests: a home folder of each
// test's own, an in-memory secret store, a verified Team account on a
// hand-driven clock, the Node program's business list answered in-process,
// and a scripted loopback host.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "data/data_folder.hpp"
#include "node/node_api.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/account_fixture.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "workspace_pilot/connections.hpp"

namespace korv::test {

// The error text of a result, or "(succeeded)": reading error() of a
// success would be undefined and crash the test program.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("(succeeded)") : result.error();
}

class PilotTest : public AccountClockTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path data_folder() const { return home_.path() / ".korv"; }
  std::filesystem::path pilots() const { return data_folder() / "workspace-pilots"; }
  secrets::MemorySecretStore& store() { return *store_; }

  // The Node program's business list (crm-businesses-list) and what
  // crm-business-create adds to it.
  void set_businesses(Json list);
  Json businesses();
  std::vector<std::vector<std::string>> node_calls();
  // When set, crm-business-create stores the business and then answers this.
  void set_create_reply(std::optional<Json> reply);

  // A saved connection of `business` to `endpoint`, owned by account A.
  workspace_pilot::Connection connection(const std::string& business, const std::string& endpoint,
                                         bool is_host = false) const;
  // Writes the record as the program would, and its session token.
  void save(const workspace_pilot::Connection& c, const std::string& session = "session-1");

  // A host that answers capabilities for `c` with the given session token.
  static Json capabilities_for(const workspace_pilot::Connection& c, std::string role = "member");
  void serve_capabilities(LoopbackServer& host, const workspace_pilot::Connection& c, std::string session);

 private:
  TempDir home_{"korv-pilot-home"};
  std::unique_ptr<data::ScopedHomeFolder> home_scope_;
  std::shared_ptr<secrets::MemorySecretStore> store_ = std::make_shared<secrets::MemorySecretStore>();
  std::unique_ptr<secrets::ScopedSecretStore> installed_;
  std::unique_ptr<node::ScopedNodeRunner> node_;
  std::mutex mutex_;
  Json businesses_ = Json::array();
  std::optional<Json> create_reply_;
  int created_ = 0;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace korv::test
