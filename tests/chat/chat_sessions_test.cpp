#include <gtest/gtest.h>

#include <filesystem>

#include "chat_test_support.hpp"
#include "data/data_folder.hpp"
#include "support/temp_dir.hpp"

namespace korv::chat {
namespace {
namespace fs = std::filesystem;
using test::outcome;

class StoredSessions : public test::ChatTest {
 protected:
  fs::path projects() const { return korv_dir() / "projects"; }
  fs::path session(const std::string& p, const std::string& t, const std::string& file) const {
    return projects() / p / "topics" / t / "sessions" / file;
  }
  void put(const fs::path& file, const std::string& content, std::int64_t mtime = 1000) {
    test::write_file(file, content);
    fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))));
  }
  static std::string messages(int n) {
    Json m = Json::array();
    for (int i = 0; i < n; ++i) m.push_back({{"role", "user"}, {"content", "c"}});
    return Json{{"messages", m}}.dump();
  }
};

TEST_F(StoredSessions, ListingWalksEveryTopicNewestFirstAndSkipsWhatIsNotASession) {
  test::Ipc ipc;
  EXPECT_EQ(outcome(ipc.call("list_sessions")), "ERR:No such file or directory");
  fs::create_directories(projects() / "empty-project");
  EXPECT_EQ(outcome(ipc.call("list_sessions")), "[]");

  test::write_file(projects() / "alpha" / "project.json", R"({"name":"Alpha"})");
  test::write_file(projects() / "alpha" / "topics" / "t1" / "topic.json", R"({"name":""})");
  put(session("alpha", "t1", "s1.json"), messages(1), 100);
  put(session("alpha", "t1", "a.b.json"), messages(3), 200);
  put(session("alpha", "t1", "empty.json"), messages(0), 900);
  put(session("alpha", "t1", "half.json"), R"({"messages":[)", 900);
  put(session("alpha", "t1", "list.json"), "[1,2]", 900);
  put(session("alpha", "t1", "upper.JSON"), messages(1), 900);
  put(session("alpha", "t1", ".json"), messages(1), 900);
  put(session("alpha", "t1", "notes.txt"), messages(1), 900);
  test::write_file(projects() / "beta" / "project.json", R"({"name":5})");
  test::write_file(projects() / "beta" / "topics" / "t2" / "topic.json", "not json");
  put(session("beta", "t2", "x.json"), messages(2), 300);
  put(session("cron-pulse", "t", "c.json"), messages(1), 900);
  put(session("news-scanner", "t", "n.json"), messages(1), 900);
  put(session("Cron-Pulse", "t", "c.json"), messages(1), 50);
  put(session("\xFF" "bad", "t", "u.json"), messages(1), 10);
  fs::create_directory_symlink(projects() / "alpha", projects() / "linked");

  auto listed = ipc.json("list_sessions");
  ASSERT_TRUE(listed) << listed.error();
  auto row = [](int count, std::int64_t ts, std::string p, std::string pn, std::string s, std::string t,
                std::string tn) {
    return Json{{"messageCount", count}, {"modifiedTs", ts}, {"projectId", p}, {"projectName", pn},
                {"sessionId", s},        {"topicId", t},     {"topicName", tn}};
  };
  const Json expected = {
      row(2, 300, "beta", "beta", "x", "t2", "t2"),
      row(3, 200, "alpha", "Alpha", "a.b", "t1", ""),
      row(1, 100, "alpha", "Alpha", "s1", "t1", ""),
      row(1, 50, "Cron-Pulse", "Cron-Pulse", "c", "t", "t"),
      row(1, 10, "\xEF\xBF\xBD" "bad", "\xEF\xBF\xBD" "bad", "u", "t", "t"),
  };
  EXPECT_EQ(*listed, expected);
  // Members in ascending key order.
  EXPECT_TRUE(outcome(ipc.call("list_sessions")).starts_with(R"([{"messageCount":2,"modifiedTs":300,"projectId")"));
}

TEST_F(StoredSessions, EqualTimesKeepTheWalkOrder) {
  for (const char* name : {"k1", "k2", "k3", "k4"}) put(session("p", "t", std::string(name) + ".json"), messages(1), 500);
  std::vector<std::string> walk;
  for (const auto& e : fs::directory_iterator(session("p", "t", "").parent_path()))
    walk.push_back(e.path().stem().string());
  test::Ipc ipc;
  auto listed = ipc.json("list_sessions");
  ASSERT_TRUE(listed);
  std::vector<std::string> got;
  for (const auto& s : *listed) got.push_back(s["sessionId"]);
  EXPECT_EQ(got, walk);
}

TEST_F(StoredSessions, ReadingReturnsAnyWellFormedDocument) {
  put(session("p", "t", "arr.json"), " [3, {\"b\":1,\"a\":2}] \n");
  put(session("p", "t", "obj.json"), messages(0));
  put(session("p", "t", "cut.json"), "{\"messages\":");
  put(session("p", "t", "bin.json"), "\"\xFF\"");
  struct Case {
    std::string session;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"arr", R"([3,{"a":2,"b":1}])"},
      {"obj", R"({"messages":[]})"},
      {"missing", "ERR:Failed to read session: No such file or directory"},
      {"cut", "ERR:Failed to parse session: EOF while parsing a value at line 1 column 12"},
      {"bin", "ERR:Failed to read session: stream did not contain valid UTF-8"},
  };
  test::Ipc ipc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(outcome(ipc.call("read_session", {{"projectId", "p"}, {"topicId", "t"}, {"sessionId", c.session}})),
              c.expected);
  }
}

TEST_F(StoredSessions, IdsThatAreNotSingleNamesTouchNothing) {
  // A file the ids would reach if they were joined as given.
  const fs::path outside = korv_dir() / "outside.json";
  test::write_file(outside, "{}");
  put(session("p", "t", "s.json"), messages(1));
  struct Case {
    Json args;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{{"projectId", ".."}, {"topicId", "t"}, {"sessionId", "s"}}, "projectId"},
      {{{"projectId", "p"}, {"topicId", "a/b"}, {"sessionId", "s"}}, "topicId"},
      {{{"projectId", "p"}, {"topicId", "t"}, {"sessionId", "..\\x"}}, "sessionId"},
      {{{"projectId", "."}, {"topicId", "t"}, {"sessionId", "s"}}, "projectId"},
      {{{"projectId", ""}, {"topicId", "t"}, {"sessionId", "s"}}, "projectId"},
      // A NUL would cut the path short at "..".
      {{{"projectId", std::string("..\0", 3)}, {"topicId", "x"}, {"sessionId", "s"}}, "projectId"},
      {{{"projectId", "p"}, {"topicId", std::string("t\0/../..", 8)}, {"sessionId", "s"}}, "topicId"},
      {{{"projectId", "p"}, {"topicId", "t"}, {"sessionId", std::string("s\0x", 3)}}, "sessionId"},
  };
  test::Ipc ipc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto read = ipc.call("read_session", c.args);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.key), std::string::npos) << read.error();
    Json clear = c.args;
    clear.erase("sessionId");
    if (c.key == "sessionId") continue;
    auto cleared = ipc.call("clear_chat_history", clear);
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().find(c.key), std::string::npos) << cleared.error();
  }
  auto cleared = ipc.call("clear_chat_history", {{"projectId", ".."}, {"topicId", ".."}});
  EXPECT_FALSE(cleared);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(session("p", "t", "s.json")));
}

TEST_F(StoredSessions, ClearingDeletesEveryFileOfTheTopicsSessionsOnly) {
  test::Ipc ipc;
  const Json where = {{"projectId", "p"}, {"topicId", "t"}};
  EXPECT_EQ(outcome(ipc.call("clear_chat_history", where)), R"("Chat history cleared")");

  put(session("p", "t", "a.json"), messages(1));
  put(session("p", "t", "notes.txt"), "x");
  put(session("p", "t", "keep/inner.json"), messages(1));
  put(session("p", "other", "b.json"), messages(1));
  const fs::path target = korv_dir() / "linked-target.json";
  test::write_file(target, "{}");
  fs::create_symlink(target, session("p", "t", "link.json"));

  EXPECT_EQ(outcome(ipc.call("clear_chat_history", where)), R"("Chat history cleared")");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(session("p", "t", "").parent_path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep"});
  EXPECT_TRUE(fs::exists(session("p", "t", "keep/inner.json")));
  EXPECT_TRUE(fs::exists(session("p", "other", "b.json")));
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(StoredSessions, WithoutAHomeFolderEachCommandSaysSo) {
  data::ScopedHomeFolder no_home(std::nullopt);
  test::Ipc ipc;
  EXPECT_EQ(outcome(ipc.call("list_sessions")), "ERR:Cannot determine home directory");
  EXPECT_EQ(outcome(ipc.call("read_session", {{"projectId", "p"}, {"topicId", "t"}, {"sessionId", "s"}})),
            "ERR:Cannot determine home directory");
  EXPECT_EQ(outcome(ipc.call("clear_chat_history", {{"projectId", "p"}, {"topicId", "t"}})),
            "ERR:Could not find home directory");
}

TEST_F(StoredSessions, SessionsTheNodeProgramWroteAreListedReadAndCleared) {
  test::Ipc ipc;
  ASSERT_TRUE(ipc.call("create_project", {{"name", "Shop"}}));
  ASSERT_TRUE(ipc.call("create_topic", {{"projectId", "shop"}, {"name", "Ads"}}));
  ASSERT_TRUE(ipc.call("send_message", {{"projectId", "shop"}, {"topicId", "ads"}, {"message", "Draft an ad"}}));

  auto listed = ipc.json("list_sessions");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["projectName"], "Shop");
  EXPECT_EQ((*listed)[0]["topicName"], "Ads");
  EXPECT_EQ((*listed)[0]["messageCount"], 2);
  const std::string id = (*listed)[0]["sessionId"];
  auto read = ipc.json("read_session", {{"projectId", "shop"}, {"topicId", "ads"}, {"sessionId", id}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["messages"][0]["content"], "Draft an ad");

  ASSERT_TRUE(ipc.call("clear_chat_history", {{"projectId", "shop"}, {"topicId", "ads"}}));
  EXPECT_EQ(outcome(ipc.call("list_sessions")), "[]");
  EXPECT_EQ(outcome(ipc.call("get_history", {{"projectId", "shop"}, {"topicId", "ads"}})), "[]");
}

}  // namespace
}  // namespace korv::chat
