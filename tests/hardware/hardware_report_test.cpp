/*
 * Checks how the machine is read and which model is recommended for it. Fixture files shaped like
 * those in /proc go through SystemReadings directly, or through detect_hardware and
 * get_system_metrics while a ScopedSystemRoot points them at the tree. The recommendation is
 * tested on hand-made HardwareInfo values, and the card query on a fake NVML library steered by
 * environment variables. The sampling interval and those variables outlive a test, so the tests
 * that change them set them again before they end.
 */
#include <sys/statvfs.h>

#include <cmath>
#include <cstdlib>

#include <gmock/gmock.h>

#include "hardware/hardware_report.hpp"
#include "hardware/nvml.hpp"
#include "hardware/system_metrics.hpp"
#include "hardware/system_readings.hpp"
#include "hardware_test_support.hpp"
#include "support/test_paths.hpp"

namespace korv::hardware {
namespace {

namespace fs = std::filesystem;
using test::HardwareTest;

// An absent vram leaves the machine without a card, while 0 gives it a card with 0 GB; the table
// below needs both. Fields not set here keep their defaults, which show up in the JSON test.
HardwareInfo machine(double ram, std::optional<double> vram, double disk) {
  HardwareInfo h;
  h.ram_gb = ram;
  if (vram) h.gpu = GpuInfo{"nvidia", "NVIDIA Test", *vram, 1};
  h.disk_free_gb = disk;
  return h;
}

TEST(RecommendModel, PicksTheFirstRowThatFitsAndNamesWhichFigureDecided) {
  struct Row {
    const char* what;
    HardwareInfo hardware;
    const char* model;
    const char* tier;
  };
  // In the rows without a card, M agrees with 0.8 times the RAM above 4 GB: 34 gives 24, 41.5
  // gives 30, 7.75 gives 3 and 5.875 gives 1.5. The figures sit on the bounds, so a changed
  // comparison shows: 25 GB of disk still gets the first model, 24 does not. An 8.8 GB card leaves
  // the choice to RAM, while one of 8.9 GB decides by itself, as 2 GB of RAM alone would end in
  // the cloud tier.
  const std::vector<Row> rows = {
      {"16 GB RAM, no GPU, 100 GB free", machine(16, {}, 100), "gemma4:e2b", "cpu"},
      {"32 GB RAM, 24 GB card, 500 GB free", machine(32, 24, 500), "gemma4:26b", "basic"},
      {"8 GB RAM, no GPU, 5 GB free", machine(8, {}, 5), "gemini-3.5-flash", "cloud"},
      {"4 GB RAM", machine(4, {}, 500), "gemini-3.5-flash", "cloud"},
      {"RAM below 4 GB", machine(2, {}, 500), "gemini-3.5-flash", "cloud"},
      {"8.8 GB card is under the GPU bound: RAM decides", machine(16, 8.8, 100), "gemma4:e2b", "cpu"},
      {"a 10 GB card beats 64 GB of RAM", machine(64, 10, 500), "gemma4:e2b", "basic"},
      {"a card with 0 GB counts as none", machine(16, 0, 100), "gemma4:e2b", "cpu"},
      {"small card, tiny RAM: floored at 0", machine(2, 4, 500), "gemini-3.5-flash", "cloud"},
      {"M = 24 and D = 25 exactly", machine(34, {}, 25), "gemma4:31b", "cpu"},
      {"M = 30, D = 24: row 1 fails on disk", machine(41.5, {}, 24), "gemma4:26b", "cpu"},
      {"M = 1.5 and D = 6.0 exactly", machine(5.875, {}, 6.0), "qwen2.5:1.5b", "lowend"},
      {"rows 6 and 7 are low-end even on a GPU", machine(2, 8.9, 7), "qwen2.5:3b", "lowend"},
      {"M = 3: row 6", machine(7.75, {}, 100), "qwen2.5:3b", "lowend"},
      {"no root file system: nothing fits", machine(64, 24, 0), "gemini-3.5-flash", "cloud"},
  };
  for (const auto& row : rows) {
    const ModelRecommendation r = recommend_model(row.hardware);
    EXPECT_EQ(r.model_id, row.model) << row.what;
    EXPECT_EQ(r.tier, row.tier) << row.what;
    // Both flags must follow the tier: false for cloud, true for every local one.
    EXPECT_EQ(r.can_run_local, r.tier != "cloud") << row.what;
    EXPECT_EQ(r.needs_ollama, r.tier != "cloud") << row.what;
  }
}

TEST(RecommendModel, WritesTheRecordsInTheirKeyOrder) {
  // The text is compared as a whole, so a renamed or moved key fails, and so does 0.0 written as
  // 0.
  EXPECT_EQ(json::write(recommend_model(machine(4, {}, 0))),
            R"({"modelId":"gemini-3.5-flash","displayName":"Gemini 3.5 Flash","paramBillions":0.0,"downloadGb":0.0,)"
            R"("tier":"cloud","tierLabel":"Local model does not fit","experience":"Free memory or disk space, or )"
            R"(configure a cloud provider. Check its current pricing, eligibility and limits before connecting.",)"
            R"("canRunLocal":false,"needsOllama":false})");
  EXPECT_THAT(json::write(recommend_model(machine(16, {}, 100))),
            ::testing::StartsWith(R"({"modelId":"gemma4:e2b","displayName":"Gemma 4 9B","paramBillions":9.0,"downloadGb":7.2,"tier")"));
  HardwareInfo h = machine(15.6, 7.5, 931.5);
  h.cpu_brand = "X";
  // The card's vram_gb is the one key not in camel case; a reader of the record depends on that
  // spelling.
  EXPECT_EQ(json::write(h),
            R"({"platform":"linux","cpuBrand":"X","cpuCores":1,"cpuThreads":0,"ramGb":15.6,"gpu":{"vendor":"nvidia",)"
            R"("name":"NVIDIA Test","vram_gb":7.5,"count":1},"diskFreeGb":931.5,"ollamaInstalled":false})");
}

TEST(Gigabytes, OneDecimalWithHalvesAwayFromZero) {
  // 16318244 kB is 15.56 GB when divided by 1024 twice, hence 15.6. The next value is 1.05, where
  // rounding halves to even would give 1.0.
  EXPECT_EQ(gigabytes(16318244.0 * 1024), 15.6);
  EXPECT_EQ(gigabytes(1073741824.0 * 1.05), 1.1);
  EXPECT_EQ(gigabytes(0), 0.0);
}

// A fixture tree with two sockets of one core each, hyper-threaded.
void write_fixture(const fs::path& root, bool with_root_mount) {
  // Both sockets use core id 0, so cores must be counted by the pair of physical id and core id:
  // four processors give two pairs. Counting core ids alone would find one.
  test::write_file(root / "proc/cpuinfo",
                   "processor\t: 0\nmodel name\t: Fixture CPU @ 3.0GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                   "processor\t: 1\nmodel name\t: Fixture CPU @ 3.0GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                   "processor\t: 2\nmodel name\t: Second\nphysical id\t: 1\ncore id\t\t: 0\n\n"
                   "processor\t: 3\nmodel name\t: Second\nphysical id\t: 1\ncore id\t\t: 0\n\n");
  // MemAvailable is exactly half of MemTotal and far from MemFree, so a percentage shows which of
  // the two was used.
  test::write_file(root / "proc/meminfo",
                   "MemTotal:       16318244 kB\nMemFree:          100000 kB\nMemAvailable:    8159122 kB\n");
  // The first line sums up the processors and must not be counted as one of them.
  test::write_file(root / "proc/stat",
                   "cpu  40 0 40 120 0 0 0 0 0 0\ncpu0 10 0 10 30 0 0 0 0 0 0\ncpu1 10 0 10 30 0 0 0 0 0 0\n"
                   "intr 1 2 3\n");
  // The mounts file writes a space as the octal escape \040. Two entries name the root, to show
  // which is taken; without them no root file system is found.
  test::write_file(root / "proc/self/mounts",
                   std::string("proc /proc proc rw 0 0\n/dev/x /mnt/My\\040Disk ext4 rw 0 0\n") +
                       (with_root_mount ? "/dev/root // ext4 rw 0 0\n/dev/other / ext4 rw 0 0\n" : ""));
}

TEST(SystemReadings, ReadsAFixtureTree) {
  test::TempDir root("korv-hw-root");
  write_fixture(root.path(), true);
  const SystemReadings r(root.path());
  const Processors p = r.processors();
  // One brand for each logical processor, not for each socket.
  ASSERT_EQ(p.brands.size(), 4u);
  EXPECT_EQ(p.brands[0], "Fixture CPU @ 3.0GHz");
  EXPECT_EQ(p.physical_cores, 2u);
  const Memory m = r.memory();
  EXPECT_EQ(m.total, 16318244ull * 1024);
  EXPECT_EQ(m.available, 8159122ull * 1024);
  const auto times = r.cpu_times();
  ASSERT_EQ(times.size(), 2u);
  // From the line of cpu0: 10 + 10 + 30 is 50 in total, and without the 30 idle it is 20 busy.
  EXPECT_EQ(times[0].total, 50u);
  EXPECT_EQ(times[0].busy, 20u);
  auto disk = r.root_file_system();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->mount_point, "//");  // the first listed root, compared by components
  struct statvfs st {};
  ASSERT_EQ(::statvfs(root.path().c_str(), &st), 0);
  // The mount point is looked up below the fixture's root, so the size is that of the file system
  // holding the temporary folder. f_blocks counts units of f_frsize, not of f_bsize, and the cast
  // keeps the product in 64 bits.
  EXPECT_EQ(disk->total, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
}

TEST(SystemReadings, RootMountPointsCompareByComponents) {
  for (const char* yes : {"/", "//", "/.", "/./"}) EXPECT_TRUE(is_root_mount_point(yes)) << yes;
  // An empty text is no root, and /.. is refused although the kernel would resolve it to the root:
  // only single dots and repeated slashes are dropped.
  for (const char* no : {"", "/root", "relative", "/.."}) EXPECT_FALSE(is_root_mount_point(no)) << no;
}

TEST_F(HardwareTest, DetectHardwareKeepsDefaultsWhereNothingCanBeRead) {
  test::TempDir root("korv-hw-root");
  // The mounts file can be read but lists no root; the other files are missing altogether. Neither
  // may turn into an error.
  test::write_file(root.path() / "proc/self/mounts", "proc /proc proc rw 0 0\n");
  // Stays in force to the end of the test, so the two recommendation calls below read the same
  // bare tree.
  ScopedSystemRoot scoped(root.path());
  const auto detected = detect_hardware();
  ASSERT_TRUE(detected) << detected.error();
  const HardwareInfo& h = *detected;
  EXPECT_EQ(h.cpu_brand, "Unknown CPU");
  EXPECT_EQ(h.cpu_cores, 1u);
  EXPECT_EQ(h.cpu_threads, 0u);
  EXPECT_EQ(h.ram_gb, 0);
  EXPECT_EQ(h.disk_free_gb, 0);
  EXPECT_FALSE(h.ollama_installed);
  EXPECT_EQ(get_model_recommendation().value().tier, "cloud");
  const HardwareReport report = detect_hardware_and_recommend().value();
  // The report's recommendation has to be the primary tier itself, and the analytical and
  // operative tiers have to agree.
  EXPECT_EQ(json::write(report.recommendation), json::write(report.tiers.primary));
  EXPECT_EQ(json::write(report.tiers.analytical), json::write(report.tiers.operative));
}

TEST_F(HardwareTest, SystemMetricsFromAFixtureTreeAndWithoutARootFileSystem) {
  // Processor load is taken from two samples with this wait between them, so a short one keeps the
  // test quick. The setting is shared by the whole process.
  testing::set_sampling_interval(std::chrono::milliseconds(1));
  test::TempDir root("korv-hw-root");
  write_fixture(root.path(), false);
  {
    ScopedSystemRoot scoped(root.path());
    const SystemMetrics m = get_system_metrics();
    // With no time passed between the samples the share would be 0 divided by 0, which has to come
    // out as 0.
    EXPECT_EQ(m.cpu_percent, 0.0);  // the counters did not move
    // Counted from MemFree it would be about 99.4.
    EXPECT_EQ(m.mem_percent, 50.0);  // total minus available, not minus free
    EXPECT_EQ(m.mem_used_gb, 7.8);
    EXPECT_EQ(m.mem_total_gb, 15.6);
    // Without a root mount the label falls back to this word and the disk figures stay 0.
    EXPECT_EQ(m.disk_label, "system");
    EXPECT_EQ(m.disk_percent, 0.0);
    EXPECT_EQ(m.disk_total_gb, 0.0);
  }
  // This machine: its root file system is labelled by its mount point.
  const SystemMetrics live = get_system_metrics();
  // Set again as soon as the last sample is taken, so that later tests in this process do not
  // sample at 1 ms.
  testing::set_sampling_interval(std::chrono::milliseconds(250));
  EXPECT_EQ(live.disk_label, "/");
  EXPECT_GT(live.disk_total_gb, 0);
  EXPECT_GE(live.cpu_percent, 0);
  EXPECT_LE(live.cpu_percent, 100);
  EXPECT_GT(live.mem_percent, 0);
}

TEST(Nvidia, NoLibraryMeansNoCardAndTheFakeLibraryIsAskedInOrder) {
  EXPECT_FALSE(nvidia_devices());  // this machine has no GPU driver
  const std::string fake = std::string(KORV_BINARY_DIR) + "/tests/fake_nvml/libnvidia-ml.so.1";
  ASSERT_TRUE(fs::exists(fake));
  test::TempDir dir("korv-hw-nvml");
  const std::string log = (dir.path() / "calls.log").string();
  ::setenv("KORV_FAKE_NVML_LOG", log.c_str(), 1);
  ::setenv("KORV_FAKE_NVML_NAME", "GeForce RTX 3060", 1);
  ::setenv("KORV_FAKE_NVML_TOTAL", "12884901888", 1);
  ::setenv("KORV_FAKE_NVML_COUNT", "2", 1);
  // The first name cannot be loaded, so a result proves that the search goes on to the next. The
  // second entry only views the string above, which must outlive the list.
  const std::string_view libraries[] = {"libkorv-no-such-library.so.1", fake};
  auto devices = nvidia_devices(libraries);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->name, "GeForce RTX 3060");
  // 12 times 2 to the power of 30, too large for 32 bits, so a narrowed figure would show.
  EXPECT_EQ(devices->total_memory, 12884901888ull);
  EXPECT_EQ(devices->count, 2u);
  // Two cards are counted but one handle is asked for: name and memory describe a single card.
  // Shutdown comes last, after everything has been read.
  EXPECT_EQ(test::read_file(log), "init\ncount\nhandle\nname\nmemory\nshutdown\n");

  for (const char* failing : {"init", "count", "handle", "name", "memory"}) {
    ::setenv("KORV_FAKE_NVML_FAIL", failing, 1);
    // A shutdown line left from the round before would hide a missing one in this round.
    fs::remove(log);
    EXPECT_FALSE(nvidia_devices(libraries)) << failing;
    // Once init has succeeded, every later failure must still end with shutdown. A failed init has
    // nothing to shut down.
    if (std::string(failing) != "init") {
      EXPECT_TRUE(test::read_file(log).ends_with("shutdown\n")) << failing;
    }
  }
  ::setenv("KORV_FAKE_NVML_FAIL", "", 1);
  ::setenv("KORV_FAKE_NVML_COUNT", "0", 1);
  // A driver that works but reports no card counts the same as no driver.
  EXPECT_FALSE(nvidia_devices(libraries));
  // The variables belong to the whole process and would reach later tests that load the fake
  // library.
  for (const char* name : {"KORV_FAKE_NVML_LOG", "KORV_FAKE_NVML_NAME", "KORV_FAKE_NVML_TOTAL", "KORV_FAKE_NVML_COUNT",
                           "KORV_FAKE_NVML_FAIL"})
    ::unsetenv(name);
}

}  // namespace
}  // namespace korv::hardware
