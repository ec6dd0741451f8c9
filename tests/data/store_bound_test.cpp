// Stores written whole ("config.json" by every road that writes it,
// "businesses.json", "trading-limits.json", "wallets.json") through the real
// commands: a save that would take one past what its reader accepts is
// refused and changes nothing, so the store reads back after a restart and a
// later save that fits goes through.
#include <gtest/gtest.h>

#include <map>

#include "data/text_file.hpp"
#include "data_fixture.hpp"
#include "support/ipc_harness.hpp"

namespace korv {
namespace data {
void register_commands(CommandTable&);
}
namespace node {
void register_commands(CommandTable&);
}
namespace trading {
void register_commands(CommandTable&);
}
namespace tunnel {
void register_commands(CommandTable&);
}

namespace {

namespace fs = std::filesystem;

// A marker followed by 4.4 MB: one fits in a store, two do not.
std::string big(const std::string& marker) { return marker + std::string(4'400'000, 'x'); }

// Every file below `dir` with its size, update locks aside: what a refused
// save must leave alone.
std::map<std::string, std::uintmax_t> sizes(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".lock") continue;
    out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

class StoreBound : public test::DataTest {
 protected:
  static std::unique_ptr<test::IpcHarness> start() {
    return std::make_unique<test::IpcHarness>(std::initializer_list<test::IpcHarness::Register>{
        &data::register_commands, &node::register_commands, &trading::register_commands, &tunnel::register_commands});
  }
};

struct Call {
  std::string command;
  Json args;
};

TEST_F(StoreBound, ASavePastTheReadersBoundIsRefusedAndTheStoreStaysReadable) {
  struct Row {
    const char* road;
    std::string store;  // the file, as the refusal names it
    Call fits;          // answered as usual, its marker kept
    Call past;          // would take the store past the bound
    Call read;
    std::string kept;   // in the read's answer after the refusal
    Call later;         // a save that fits, after the refusal
    std::string later_kept;
  };
  const std::vector<Row> rows = {
      {"settings", "config.json",
       {"save_config", {{"config", {{"aiName", big("settings-first")}}}}},
       {"save_config", {{"config", {{"aiName", big("settings-first")}, {"aiPersonality", big("second")}}}}},
       {"get_config", Json::object()}, "settings-first",
       {"save_config", {{"config", {{"aiName", "Ava"}}}}}, "\"Ava\""},
      {"MCP server entries", "config.json",
       {"save_mcp_servers", {{"servers", {{{"name", big("mcp-first")}}}}}},
       {"save_mcp_servers", {{"servers", {{{"name", big("a")}}, {{"name", big("b")}}}}}},
       {"get_mcp_servers", Json::object()}, "mcp-first",
       // Long enough for the guard against a save that empties the document.
       {"save_mcp_servers", {{"servers", {{{"name", "small"}, {"command", "/usr/local/bin/an-mcp-server --stdio"}}}}}},
       "\"small\""},
      {"named tunnel's public URL", "config.json",
       {"tunnel_save_named_public_url", {{"publicUrl", "https://first.example.com"}}},
       {"tunnel_save_named_public_url",
        {{"publicUrl", "https://" + std::string(9'000'000, 'a') + ".example.com"}}},
       {"tunnel_get_named_config", Json::object()}, "first.example.com",
       {"tunnel_save_named_public_url", {{"publicUrl", "https://later.example.com"}}}, "later.example.com"},
      {"businesses", "businesses.json",
       {"create_business", {{"name", big("biz-first")}}},
       {"create_business", {{"name", big("biz-second")}}},
       {"list_businesses", Json::object()}, "biz-first",
       {"create_business", {{"name", "Small shop"}}}, "Small shop"},
      {"trading limits", "trading-limits.json",
       {"save_trading_limits", {{"walletId", "w1"}, {"limits", {{"note", big("limits-first")}}}}},
       {"save_trading_limits", {{"walletId", "w2"}, {"limits", {{"note", big("second")}}}}},
       {"get_trading_limits", {{"walletId", "w1"}}}, "limits-first",
       {"save_trading_limits", {{"walletId", "w1"}, {"limits", {{"maxTradeSizeUsd", 5}}}}}, "\"maxTradeSizeUsd\":5"},
      {"wallets", "wallets.json",
       {"save_wallets", {{"wallets", {{{"id", big("wallet-first")}}}}}},
       {"save_wallets", {{"wallets", {{{"id", big("a")}}, {{"id", big("b")}}}}}},
       {"load_wallets", Json::object()}, "wallet-first",
       {"save_wallets", {{"wallets", {{{"id", "later"}}}}}}, "\"later\""},
  };
  const std::string refusal = " would be larger than 8388608 bytes, more than can be read back; nothing was saved";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.road);
    fs::remove_all(data());
    {
      auto ipc = start();
      auto first = ipc->call(row.fits.command, row.fits.args);
      ASSERT_TRUE(first) << first.error();
      const auto before = sizes(data());
      auto past = ipc->call(row.past.command, row.past.args);
      if (past) {
        ADD_FAILURE() << "answered as saved: " << past->substr(0, 200);
      } else {
        EXPECT_NE(past.error().find(row.store + refusal), std::string::npos) << past.error();
      }
      EXPECT_EQ(sizes(data()), before) << "the refused save changed the data folder";
    }
    EXPECT_LE(fs::file_size(data() / row.store), data::kMaxTextFileBytes);

    auto restarted = start();
    auto read = restarted->call(row.read.command, row.read.args);
    if (!read) {
      ADD_FAILURE() << "no longer readable: " << read.error().substr(0, 200);
      continue;
    }
    EXPECT_NE(read->find(row.kept), std::string::npos) << read->substr(0, 200);
    auto later = restarted->call(row.later.command, row.later.args);
    if (!later) {
      ADD_FAILURE() << "a save that fits failed: " << later.error().substr(0, 200);
      continue;
    }
    auto again = restarted->call(row.read.command, row.read.args);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->find(row.later_kept), std::string::npos) << again->substr(0, 200);
  }
}

}  // namespace
}  // namespace korv
