#include <chrono>
#include <future>
#include <iostream>

#include "hardware/ollama_local.hpp"
#include "hardware/ollama_models.hpp"
#include "hardware_test_support.hpp"
#include "support/cpu_time.hpp"
#include "support/wait_until.hpp"

namespace korv::hardware {
namespace {

namespace fs = std::filesystem;
using test::HardwareTest;
using test::ScriptedReply;

constexpr const char* kUnreachable =
    "ERR:[memory:service:unreachable] Ollama is not responding on local port 11434. Retry memory setup.";

std::string probe() {
  auto tags = ollama_tags();
  return tags ? tags->dump() : "ERR:" + tags.error();
}

TEST(NormalizedModelName, OnlyATaglessLastSegmentGainsLatest) {
  EXPECT_EQ(normalized_model_name("qwen2.5"), "qwen2.5:latest");
  EXPECT_EQ(normalized_model_name("qwen2.5:7b"), "qwen2.5:7b");
  EXPECT_EQ(normalized_model_name("registry.local:5000/team/model"), "registry.local:5000/team/model:latest");
  EXPECT_EQ(normalized_model_name("team/model:v2"), "team/model:v2");
}

TEST_F(HardwareTest, TheProbeTellsNoEngineFromAnIncompatibleOne) {
  EXPECT_EQ(probe(), kUnreachable);
  test::OllamaApi api;
  struct Row {
    ScriptedReply reply;
    std::string expected;
  };
  for (const auto& row : std::vector<Row>{
           {ScriptedReply::json(500, "{}"),
            "ERR:[memory:service:api_status] Local port 11434 did not return a working Ollama API."},
           {ScriptedReply::text(200, "<html>"),
            "ERR:[memory:service:invalid_response] The local memory service returned invalid data."},
           {ScriptedReply::json(200, "{\"version\":\"1\"}"),
            "ERR:[memory:service:invalid_response] Port 11434 is not a compatible Ollama service."},
           {ScriptedReply::json(200, "{\"models\":{}}"),
            "ERR:[memory:service:invalid_response] Port 11434 is not a compatible Ollama service."},
           {ScriptedReply::redirect(302, "/api/tags2"),
            "ERR:[memory:service:api_status] Local port 11434 did not return a working Ollama API."},
           {ScriptedReply::json(200, "{\"models\":[]}"), "{\"models\":[]}"},
       }) {
    api.set_tags_reply(row.reply);
    EXPECT_EQ(probe(), row.expected);
  }
}

TEST_F(HardwareTest, ListAndCheckReadTheEngineListAsItStands) {
  test::OllamaApi api;
  api.set_models(Json::parse(R"([
    {"name": "qwen2.5:latest", "size": 4683087332, "modified_at": "2026-01-02T03:04:05Z"},
    {"model": "gemma4:e2b", "size": 1.5},
    {"name": 7, "model": "ignored"},
    {"size": 1},
    {"name": "qwen2.5:latest", "size": -3}
  ])"));
  test::HardwareIpc ipc;
  EXPECT_EQ(test::outcome(ipc.call("list_ollama_models")),
            R"([{"name":"qwen2.5:latest","size":"4.68 GB","modified":"2026-01-02T03:04:05Z"},)"
            R"({"name":"gemma4:e2b","size":"","modified":""},{"name":"qwen2.5:latest","size":"","modified":""}])");
  struct Row {
    const char* id;
    const char* answer;
  };
  for (const auto& row : {Row{"qwen2.5", "true"}, Row{"qwen2.5:latest", "true"}, Row{"qwen2.5:7b", "false"},
                          Row{"gemma4:e2b", "true"}, Row{"ignored", "false"}}) {
    EXPECT_EQ(test::outcome(ipc.call("check_ollama_model", {{"modelId", row.id}})), row.answer) << row.id;
  }
}

TEST_F(HardwareTest, NoEngineFailsEveryModelCommandWithItsOwnCode) {
  test::HardwareIpc ipc;
  EXPECT_EQ(test::outcome(ipc.call("list_ollama_models")), kUnreachable);
  EXPECT_EQ(test::outcome(ipc.call("check_ollama_model", {{"modelId", "x"}})), kUnreachable);
  EXPECT_EQ(test::outcome(ipc.call("verify_ollama_memory", {{"modelId", "x"}})),
            "ERR:[memory:verify:embedding_unreachable] The memory model did not answer. Check available RAM and retry "
            "memory setup.");
  EXPECT_EQ(test::outcome(ipc.call("pull_ollama_model", {{"modelId", "x"}})),
            "ERR:[memory:model:download_failed] Cannot download the memory model. Check internet access, free disk "
            "space and Ollama logs, then retry.");
  EXPECT_TRUE(ipc.app().payloads("ollama-pull-progress").empty());
}

TEST_F(HardwareTest, APullStreamsOneProgressEventPerLineAndAnswersComplete) {
  test::OllamaApi api;
  api.set_models(Json::array({{{"name", "qwen2.5:7b"}}}));
  // Lines split across pieces, CRLF line ends, numbers of any kind carried as they are.
  ScriptedReply pull = ScriptedReply::json(
      200,
      "{\"status\":\"pulling manifest\"}\r\n"
      "{\"status\":\"pulling abc\",\"digest\":\"sha256:abc\",\"total\":4683087332,\"completed\":1024}\n"
      "{\"total\":2.5,\"completed\":\"odd\"}\n"
      "{\"status\":\"verifying sha256 digest\"}\n"
      "{\"status\":\"success\"}\n");
  pull.piece_size = 7;
  pull.chunked = true;
  api.set_pull_reply(pull);
  test::HardwareIpc ipc;
  EXPECT_EQ(test::outcome(ipc.call("pull_ollama_model", {{"modelId", "qwen2.5:7b"}})), "\"complete\"");
  EXPECT_EQ(ipc.app().payloads("ollama-pull-progress"),
            (std::vector<std::string>{
                R"({"completed":null,"message":"pulling manifest","model":"qwen2.5:7b","status":"pulling","total":null})",
                R"({"completed":1024,"message":"pulling abc","model":"qwen2.5:7b","status":"pulling","total":4683087332})",
                R"({"completed":"odd","message":"downloading","model":"qwen2.5:7b","status":"pulling","total":2.5})",
                R"({"completed":null,"message":"verifying sha256 digest","model":"qwen2.5:7b","status":"pulling","total":null})",
                R"({"completed":null,"message":"success","model":"qwen2.5:7b","status":"complete","total":null})",
            }));
  const auto sent = api.requests("/api/pull");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body), Json::parse(R"({"model":"qwen2.5:7b","stream":true})"));
}

TEST_F(HardwareTest, APullThatDoesNotEndInAnInstalledModelFails) {
  test::OllamaApi api;
  struct Row {
    const char* what;
    ScriptedReply reply;
    Json models;
    std::string expected;
    std::size_t events;
  };
  const std::string incomplete =
      "ERR:[memory:model:download_incomplete] The requested model is not fully installed. Retry setup to resume its "
      "download.";
  const std::vector<Row> rows = {
      {"an error line", ScriptedReply::json(200, "{\"status\":\"pulling\"}\n{\"error\":\"write: no space left on device\"}\n{\"status\":\"success\"}\n"),
       Json::array({{{"name", "m:latest"}}}),
       "ERR:[memory:model:disk_full] There is not enough space for the memory model. Free space on your Ollama model "
       "drive and retry; the download can resume.",
       1},
      {"HTTP 412", ScriptedReply::json(412, "{\"error\":\"requires a newer version\"}"), Json::array(),
       "ERR:[memory:model:engine_outdated] Ollama model download returned HTTP 412. Update Ollama if required, then "
       "retry. No running engine was stopped.",
       0},
      {"HTTP 500", ScriptedReply::json(500, ""), Json::array(),
       "ERR:[memory:model:download_status] Ollama model download returned HTTP 500. Update Ollama if required, then "
       "retry. No running engine was stopped.",
       0},
      {"no success line", ScriptedReply::json(200, "{\"status\":\"pulling\"}\n"), Json::array({{{"name", "m:latest"}}}),
       incomplete, 1},
      {"success, then the model is missing", ScriptedReply::json(200, "{\"status\":\"success\"}\n"),
       Json::array({{{"name", "other:latest"}}}), incomplete, 1},
      {"a line that is not JSON", ScriptedReply::json(200, "{\"status\":\"pulling\"}\nnot json\n"), Json::array(),
       "ERR:[memory:model:invalid_response] Ollama returned invalid download progress. Retry setup.", 1},
      {"an empty line", ScriptedReply::json(200, "{\"status\":\"pulling\"}\n\n{\"status\":\"success\"}\n"),
       Json::array({{{"name", "m:latest"}}}),
       "ERR:[memory:model:invalid_response] Ollama returned invalid download progress. Retry setup.", 1},
      {"a last line without its line feed", ScriptedReply::json(200, "{\"status\":\"success\"}"),
       Json::array({{{"name", "m:latest"}}}), "\"complete\"", 1},
  };
  for (const auto& row : rows) {
    api.set_pull_reply(row.reply);
    api.set_models(row.models);
    test::HardwareIpc ipc;
    EXPECT_EQ(test::outcome(ipc.call("pull_ollama_model", {{"modelId", "m"}})), row.expected) << row.what;
    EXPECT_EQ(ipc.app().payloads("ollama-pull-progress").size(), row.events) << row.what;
  }
}

// A download the road out lets go of ends then, even while the engine sends
// nothing, rather than holding the model engine until the engine next
// speaks; its answer says why it ended.
TEST_F(HardwareTest, APullLetGoAtTheQuitEndsWhileTheEngineIsSilent) {
  test::OllamaApi api;
  api.set_models(Json::array({{{"name", "m:latest"}}}));
  std::promise<void> never;
  ScriptedReply reply = ScriptedReply::json(200, "{\"status\":\"pulling manifest\"}\n{\"status\":\"success\"}\n");
  reply.piece_size = 30;  // the first line
  reply.hold_after_first_piece = never.get_future().share();
  api.set_pull_reply(reply);
  test::HardwareIpc ipc;
  auto pulled = std::async(std::launch::async, [&] { return ipc.call("pull_ollama_model", {{"modelId", "m"}}); });
  // However the test ends, the server's rest goes out before the pull is waited for.
  const std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> release(&never, [](std::promise<void>* p) {
    try {
      p->set_value();
    } catch (const std::future_error&) {
    }
  });
  ASSERT_TRUE(test::wait_until([&] { return ipc.app().payloads("ollama-pull-progress").size() == 1; }))
      << "the first progress line never came";
  ipc.dispatcher().stop_accepting();
  // The engine's rest is held until the test ends: an answer now is the stop's.
  ASSERT_EQ(pulled.wait_for(test::kBusyMachineWait), std::future_status::ready) << "the pull outlived the quit";
  EXPECT_EQ(test::outcome(pulled.get()),
            "ERR:[memory:model:download_interrupted] Model download was stopped: the program is quitting.");
}

// A body without line feeds is scanned once, byte by byte, and a line past
// any progress line's size ends the pull: twice the body costs no more than
// about twice the processor time (a rescan from the line's start each chunk
// cost four times as much), and neither comes near seconds. Processor time of
// the whole program (the server's sending included, which is linear): a busy
// machine stretches the wall clock unevenly between the two pulls.
TEST_F(HardwareTest, ANewlineFreePullBodyEndsThePullInLinearTime) {
  test::OllamaApi api;
  api.set_models(Json::array({{{"name", "m:latest"}}}));
  std::vector<std::chrono::nanoseconds> took;
  for (const std::size_t mib : {32u, 64u}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    ScriptedReply reply = ScriptedReply::json(200, "{\"status\":\"pulling\"}\n");
    reply.filler_bytes = mib << 20;
    api.set_pull_reply(reply);
    test::HardwareIpc ipc;
    const auto started = test::process_cpu_time();
    EXPECT_EQ(test::outcome(ipc.call("pull_ollama_model", {{"modelId", "m"}})),
              "ERR:[memory:model:invalid_response] Ollama returned invalid download progress. Retry setup.");
    took.push_back(test::process_cpu_time() - started);
    EXPECT_EQ(ipc.app().payloads("ollama-pull-progress").size(), 1u);
  }
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "newline-free pull bodies, processor time: 32 MiB " << ms(took[0]) << " ms, 64 MiB " << ms(took[1]) << " ms\n";
  EXPECT_LT(took[1], took[0] * 5 / 2 + std::chrono::milliseconds(500));
  EXPECT_LT(took[1], std::chrono::seconds(5));
}

TEST_F(HardwareTest, VerifyWantsOneNonZeroVectorOf768FiniteNumbers) {
  test::OllamaApi api;
  auto vector_of = [](std::size_t n, double value) {
    Json v = Json::array();
    for (std::size_t i = 0; i < n; ++i) v.push_back(value);
    return v;
  };
  const std::string empty_or_invalid =
      "ERR:[memory:verify:embedding_invalid] Memory returned an empty or invalid embedding. Retry model setup.";
  Json with_text = vector_of(768, 0.5);
  with_text[100] = "0.5";
  struct Row {
    const char* what;
    ScriptedReply reply;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"768 numbers", ScriptedReply::json(200, Json{{"embeddings", {vector_of(768, 0.25)}}}.dump()), "\"ready\""},
      {"767 numbers", ScriptedReply::json(200, Json{{"embeddings", {vector_of(767, 0.25)}}}.dump()), empty_or_invalid},
      {"769 numbers", ScriptedReply::json(200, Json{{"embeddings", {vector_of(769, 0.25)}}}.dump()), empty_or_invalid},
      {"768 zeros", ScriptedReply::json(200, Json{{"embeddings", {vector_of(768, 0)}}}.dump()), empty_or_invalid},
      {"a text among the numbers", ScriptedReply::json(200, Json{{"embeddings", {with_text}}}.dump()), empty_or_invalid},
      {"no vectors", ScriptedReply::json(200, "{\"embeddings\":[]}"), empty_or_invalid},
      {"not JSON", ScriptedReply::json(200, "[1,"),
       "ERR:[memory:verify:embedding_invalid] Memory returned invalid embedding data. Retry model setup."},
      {"HTTP 404", ScriptedReply::json(404, "{\"error\":\"model not found\"}"),
       "ERR:[memory:verify:embedding_failed] Memory embedding test returned HTTP 404. Check model installation, "
       "available memory and Ollama logs, then retry."},
  };
  test::HardwareIpc ipc;
  for (const auto& row : rows) {
    api.set_embed_reply(row.reply);
    EXPECT_EQ(test::outcome(ipc.call("verify_ollama_memory", {{"modelId", "nomic-embed-text"}})), row.expected)
        << row.what;
  }
  EXPECT_EQ(Json::parse(api.requests("/api/embed").at(0).body),
            Json::parse(R"({"input":"Korvane memory readiness check","model":"nomic-embed-text"})"));
}

TEST_F(HardwareTest, DeleteRunsTheEngineCommandLineWithTheIdAsOneArgument) {
  const fs::path exe = managed() / "ollama";
  fs::create_directories(managed());
  test::HardwareIpc ipc;

  test::write_engine_script(exe, {});
  EXPECT_EQ(test::outcome(ipc.call("delete_ollama_model", {{"modelId", "qwen2.5:7b; rm -rf /"}})), "\"deleted\"");
  EXPECT_EQ(test::read_file(managed() / "calls.log"), "--version\nrm qwen2.5:7b; rm -rf /\n");

  test::write_engine_script(exe, {.rm_exit = 1, .rm_stderr = "Error: model 'nope' not found\n"});
  EXPECT_EQ(test::outcome(ipc.call("delete_ollama_model", {{"modelId", "nope"}})),
            "ERR:Failed to delete model: Error: model 'nope' not found\n");

  fs::remove(managed() / "calls.log");
  EXPECT_EQ(test::outcome(ipc.call("delete_ollama_model", {{"modelId", "--help"}})),
            "ERR:Failed to delete model: Invalid model name");
  EXPECT_FALSE(fs::exists(managed() / "calls.log"));
  // A NUL byte would cut the id short on the command line: refused by the
  // caller's key, before anything runs.
  EXPECT_EQ(test::outcome(ipc.call("delete_ollama_model", {{"modelId", std::string("qwen\0x", 6)}})),
            "ERR:Failed to run ollama rm: modelId holds a NUL byte");
  EXPECT_EQ(test::read_file(managed() / "calls.log").find("rm"), std::string::npos) << "the engine was asked to remove";

  fs::remove(exe);
  EXPECT_EQ(test::outcome(ipc.call("delete_ollama_model", {{"modelId", "x"}})),
            "ERR:Failed to run ollama rm: No such file or directory");
}

}  // namespace
}  // namespace korv::hardware
