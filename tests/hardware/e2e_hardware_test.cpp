// The hardware report and a model download through the real program:
// korvane_e2e under the test display, its page calling window.__KORV__. The
// program runs in this test program's own network, where the engine's
// fixed port 11434 is free whatever runs on the machine.
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "hardware/system_readings.hpp"
#include "hardware_test_support.hpp"
#include "support/e2e_test.hpp"
#include "support/own_network.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HardwareE2e : public test::E2eTest {};

// What this machine's kernel says, read here independently of the program.
Json machine_facts() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, brand;
  unsigned threads = 0;
  std::set<std::string> cores;
  std::string physical;
  while (std::getline(cpuinfo, line)) {
    auto value = line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (line.starts_with("processor")) ++threads;
    if (line.starts_with("model name") && brand.empty()) brand = value;
    if (line.starts_with("physical id")) physical = value;
    if (line.starts_with("core id")) cores.insert(physical + "/" + value);
  }
  std::ifstream meminfo("/proc/meminfo");
  double mem_total = 0;
  while (std::getline(meminfo, line))
    if (line.starts_with("MemTotal:")) mem_total = std::stod(line.substr(9)) * 1024;
  return {{"cpuBrand", brand},
          {"cpuThreads", threads},
          {"cpuCores", cores.empty() ? 1 : cores.size()},
          {"ramGb", hardware::gigabytes(mem_total)}};
}

double root_free_gb() {
  struct statvfs st {};
  EXPECT_EQ(::statvfs("/", &st), 0);
  return hardware::gigabytes(static_cast<double>(st.f_bavail) * st.f_frsize);
}

// The free space of "/" read before and after the program's own reading:
// other processes write and remove meanwhile, and the program's figure lies
// between the two.
struct FreeSpace {
  double low, high;
  static FreeSpace around(const std::function<void()>& reading) {
    const double before = root_free_gb();
    reading();
    const double after = root_free_gb();
    return {std::min(before, after), std::max(before, after)};
  }
  bool holds(double gb) const { return low <= gb && gb <= high; }
};

TEST_F(HardwareE2e, TheHardwareReportOfThisMachineWithoutAndWithAGpu) {
  if (!test::own_network_error().empty()) GTEST_SKIP() << "the engine's port 11434: " << test::own_network_error();
  const Json facts = machine_facts();
  {
    test::E2eApp app;
    ASSERT_TRUE(app.started()) << app.started().error();
    Result<Json> info;
    const auto free = FreeSpace::around([&] { info = app.invoke("detect_system_hardware"); });
    ASSERT_TRUE(info) << info.error() << "\n" << app.stderr_text();
    EXPECT_EQ((*info)["platform"], "linux");
    for (const char* key : {"cpuBrand", "cpuThreads", "cpuCores", "ramGb"}) EXPECT_EQ((*info)[key], facts[key]) << key;
    EXPECT_TRUE(free.holds((*info)["diskFreeGb"].get<double>()))
        << (*info)["diskFreeGb"] << " GB free, read between " << free.low << " and " << free.high;
    EXPECT_TRUE((*info)["gpu"].is_null());
    EXPECT_EQ((*info)["ollamaInstalled"], false);
    std::vector<std::string> keys;
    for (auto it = info->begin(); it != info->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 8u);

    auto metrics = app.invoke("get_system_metrics");
    ASSERT_TRUE(metrics) << metrics.error();
    EXPECT_EQ((*metrics)["diskLabel"], "/");
    EXPECT_EQ((*metrics)["memTotalGb"], facts["ramGb"]);
  }

  // The stand-in GPU library under the driver's name, and an engine API on
  // the fixed local port (of this program's network) for a download with
  // live progress.
  test::OllamaApi api(11434);
  api.set_models(Json::array({{{"name", "qwen2.5:7b"}, {"size", 4683087332}}}));
  test::ScriptedReply pull = test::ScriptedReply::json(
      200, "{\"status\":\"pulling manifest\"}\r\n{\"status\":\"pulling a1\",\"total\":10,\"completed\":4}\n"
           "{\"status\":\"success\"}\n");
  pull.piece_size = 5;
  pull.chunked = true;
  api.set_pull_reply(pull);
  test::E2eApp app({.env = {{"LD_LIBRARY_PATH", std::string(KORV_BINARY_DIR) + "/tests/fake_nvml"},
                            {"KORV_FAKE_NVML_NAME", "GeForce RTX 4090"},
                            {"KORV_FAKE_NVML_TOTAL", "25769803776"}}});
  ASSERT_TRUE(app.started()) << app.started().error();
  Result<Json> report;
  const auto free = FreeSpace::around([&] { report = app.invoke("detect_hardware_and_recommend"); });
  ASSERT_TRUE(report) << report.error() << "\n" << app.stderr_text();
  EXPECT_EQ((*report)["hardware"]["gpu"],
            Json::parse(R"({"vendor":"nvidia","name":"NVIDIA GeForce RTX 4090","vram_gb":24.0,"count":1})"));
  EXPECT_EQ((*report)["hardware"]["ollamaInstalled"], true);
  // 24 GB of video memory suit the 26B model when the disk has room for it,
  // the 12B one otherwise (the free space is this machine's; either, where
  // it crossed 23 GB during the reading).
  std::set<std::string> fitting;
  for (double gb : {free.low, free.high}) fitting.insert(gb >= 23 ? "gemma4:26b" : "gemma4:e4b");
  EXPECT_TRUE(fitting.contains((*report)["recommendation"]["modelId"].get<std::string>()))
      << (*report)["recommendation"] << " for " << free.low << " to " << free.high << " GB free";
  EXPECT_EQ((*report)["recommendation"]["tier"], "basic");
  EXPECT_EQ((*report)["tiers"]["primary"], (*report)["recommendation"]);
  EXPECT_EQ((*report)["tiers"]["operative"], (*report)["recommendation"]);

  ASSERT_TRUE(app.listen_events("ollama-pull-progress"));
  auto pulled = app.invoke("pull_ollama_model", {{"modelId", "qwen2.5:7b"}});
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(*pulled, "complete");
  auto events = app.wait_events("ollama-pull-progress", 3);
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(Json(*events), Json::parse(R"([
    {"completed":null,"message":"pulling manifest","model":"qwen2.5:7b","status":"pulling","total":null},
    {"completed":4,"message":"pulling a1","model":"qwen2.5:7b","status":"pulling","total":10},
    {"completed":null,"message":"success","model":"qwen2.5:7b","status":"complete","total":null}])"));
  auto listed = app.invoke("list_ollama_models");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, Json::parse(R"([{"name":"qwen2.5:7b","size":"4.68 GB","modified":""}])"));
}

// A download is long work: held by the engine in the middle of its body,
// it holds nothing back. The engine's lists and checks, the hardware and the
// models' folder answer within 200 ms more than they take alone, and a pull
// of another model reaches the engine meanwhile; a second pull of the same
// model waits for the first.
TEST_F(HardwareE2e, BesideADownloadUnderWayTheEngineIsListedCheckedAndPulledAgain) {
  if (!test::own_network_error().empty()) GTEST_SKIP() << "the engine's port 11434: " << test::own_network_error();
  test::OllamaApi api(11434);
  api.set_models(Json::array({{{"name", "qwen2.5:7b"}, {"size", 4683087332}}, {{"name", "other:1b"}, {"size", 1000}}}));
  std::promise<void> go;
  test::ScriptedReply pull =
      test::ScriptedReply::json(200, "{\"status\":\"pulling manifest\"}\n{\"status\":\"success\"}\n");
  pull.piece_size = 24;
  pull.chunked = true;
  pull.hold_after_first_piece = go.get_future().share();
  api.set_pull_reply(pull);
  test::E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  // Each call sent without waiting; {ms, value or error} by name once all answered.
  const auto timed = [&](const std::vector<std::pair<std::string, Json>>& calls) -> Result<Json> {
    std::string js = "const t0 = performance.now(), out = {};"
                     "await Promise.all([";
    for (const auto& [command, args] : calls)
      js += "window.__KORV__.invoke(" + Json(command).dump() + ", " + args.dump() +
            ").then(v => ({value: v}), e => ({error: String(e)})).then(r => { r.ms = performance.now() - t0; "
            "out[" + Json(command).dump() + "] = r; }),";
    js += "]); return out;";
    return app.eval(js, 60s);
  };
  const std::vector<std::pair<std::string, Json>> beside = {
      {"list_ollama_models", Json::object()},  {"check_ollama_installed", Json::object()},
      {"check_ollama_model", {{"modelId", "qwen2.5:7b"}}}, {"detect_system_hardware", Json::object()},
      {"get_ollama_models_path", Json::object()},
  };
  std::map<std::string, double> alone;
  for (int i = 0; i < 2; ++i) {
    auto done = timed(beside);
    ASSERT_TRUE(done) << done.error();
    for (const auto& [command, r] : done->items()) alone[command] = r["ms"].get<double>();
  }
  const auto pulls_of = [&](const std::string& model) {
    std::size_t n = 0;
    for (const auto& r : api.requests("/api/pull")) n += r.body.find("\"" + model + "\"") != std::string::npos;
    return n;
  };

  ASSERT_TRUE(app.eval("window.__pulls = ['qwen2.5:7b', 'other:1b', 'qwen2.5:7b'].map(m =>"
                       "  window.__KORV__.invoke('pull_ollama_model', {modelId: m}).then(v => v, e => String(e)));"
                       "return null;"));
  ASSERT_TRUE(test::wait_until([&] { return pulls_of("qwen2.5:7b") >= 1 && pulls_of("other:1b") >= 1; }))
      << "a pull of another model waited for the download under way";
  auto early = timed(beside);
  ASSERT_TRUE(early) << early.error();
  for (const auto& [command, r] : early->items())
    EXPECT_LT(r["ms"].get<double>(), 200 + 2 * alone[command])
        << command << " waited for the download (alone it took " << alone[command] << " ms): " << r.dump();
  EXPECT_EQ(pulls_of("qwen2.5:7b"), 1u) << "a second pull of the same model ran beside the first";

  go.set_value();
  auto pulled = app.eval("return await Promise.all(window.__pulls);", 60s);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(*pulled, Json::array({"complete", "complete", "complete"}));
  EXPECT_EQ(pulls_of("qwen2.5:7b"), 2u);
}

}  // namespace
}  // namespace korv
