// An in-process fuzzer for every entry point of targets.hpp: mutates the
// committed corpus and runs the entry point in this process, tens of thousands
// of runs a second where one process per run manages a handful.
//   korv_fuzz <target> <seconds> <corpus folder> <findings folder>
// With the code built under -fsanitize-coverage=trace-pc (KORV_FUZZ_COVERAGE),
// an input that reaches a new edge joins the pool (and findings/queue/); an
// input that crashes, aborts or runs past the time limit is written to
// findings/crash-<n> or findings/hang-<n> before the process ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "targets.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInput = 16 * 1024;
constexpr unsigned kRunSeconds = 10;  // one input running longer is a hang

// Edge coverage of the instrumented code: (previous block ^ this block).
constexpr std::size_t kMapSize = 1u << 16;
std::uint8_t g_map[kMapSize];
std::uintptr_t g_previous = 0;
bool g_instrumented = false;

// What the death handlers write: the input of the run in progress.
std::string g_findings;
const std::string* g_current = nullptr;

void write_current(const char* kind) {
  if (!g_current) return;
  const std::string* input = g_current;
  g_current = nullptr;  // the sanitizer's callback and the signal that follows write it once
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%s-%d", g_findings.c_str(), kind, static_cast<int>(::getpid()));
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, input->data(), input->size());
  ::close(fd);
  const char line[] = "korv_fuzz: the input is in ";
  (void)!::write(STDERR_FILENO, line, sizeof line - 1);
  (void)!::write(STDERR_FILENO, path, std::strlen(path));
  (void)!::write(STDERR_FILENO, "\n", 1);
}

void on_crash(int sig) {
  write_current(sig == SIGALRM ? "hang" : "crash");
  ::signal(sig, SIG_DFL);
  ::raise(sig == SIGALRM ? SIGABRT : sig);
}

}  // namespace

extern "C" {
// The compiler's call at each instrumented basic block.
void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  g_instrumented = true;
  std::uint8_t& cell = g_map[((pc >> 1) ^ g_previous) & (kMapSize - 1)];
  if (cell < 255) ++cell;
  g_previous = pc;
}
// AddressSanitizer's report ends the process through this callback (weak:
// absent from a build without the sanitizers).
__attribute__((weak)) void __sanitizer_set_death_callback(void (*)(void));
}

namespace {

void on_sanitizer_death() { write_current("crash"); }

// A coarse hit count per edge: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
std::uint8_t bucket(std::uint8_t n) {
  if (n <= 3) return n;
  if (n < 8) return 4;
  if (n < 16) return 5;
  if (n < 32) return 6;
  if (n < 128) return 7;
  return 8;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : random_(seed) {}

  std::string mutate(const std::vector<std::string>& pool) {
    std::string s = pool[pick(pool.size())];
    const int rounds = 1 + static_cast<int>(pick(8));
    for (int r = 0; r < rounds; ++r) step(s, pool);
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    return s;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  char interesting() {
    static constexpr char kBytes[] = {'\0', '\n', '\r', ' ', '"', '\\', '{', '}', '[', ']', ':', '-', '#', '%', '/',
                                      '?', '@', '.', '0', '9', 'A', 'z', '\x7f', '\x80', '\xbf', '\xc0', '\xe2',
                                      '\xf0', '\xff'};
    return kBytes[pick(sizeof kBytes)];
  }

  void step(std::string& s, const std::vector<std::string>& pool) {
    switch (pick(8)) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // overwrite a byte
        if (!s.empty()) s[pick(s.size())] = pick(2) ? interesting() : static_cast<char>(pick(256));
        break;
      case 2:  // insert a byte
        s.insert(pick(s.size() + 1), 1, pick(2) ? interesting() : static_cast<char>(pick(256)));
        break;
      case 3:  // delete a run
        if (!s.empty()) {
          const std::size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
        }
        break;
      case 4:  // repeat a run
        if (!s.empty()) {
          const std::size_t at = pick(s.size());
          const std::string run = s.substr(at, 1 + pick(std::min<std::size_t>(32, s.size() - at)));
          const std::size_t times = 1 + pick(8);
          for (std::size_t i = 0; i < times; ++i) s.insert(at, run);
        }
        break;
      case 5:  // a run of another input spliced in
      case 6: {
        const std::string& other = pool[pick(pool.size())];
        if (other.empty()) break;
        const std::size_t from = pick(other.size());
        s.insert(pick(s.size() + 1), other.substr(from, 1 + pick(std::min<std::size_t>(64, other.size() - from))));
        break;
      }
      default:  // cut the tail
        if (!s.empty()) s.resize(pick(s.size()));
        break;
    }
  }

  std::mt19937_64 random_;
};

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (bytes.size() > kMaxInput) bytes.resize(kMaxInput);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <target> <seconds> <corpus folder> <findings folder>\n", argv[0]);
    return 2;
  }
  void (*run)(std::string_view) = nullptr;
  for (const auto& t : korv::fuzz::kTargets)
    if (t.name == argv[1]) run = t.run;
  if (!run) {
    std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
    return 2;
  }
  const auto budget = std::chrono::seconds(std::stoul(argv[2]));
  g_findings = argv[4];
  const fs::path queue = fs::path(g_findings) / "queue";
  fs::create_directories(queue);

  std::vector<std::string> pool;
  for (const auto& entry : fs::directory_iterator(argv[3]))
    if (entry.is_regular_file()) pool.push_back(read_whole(entry.path()));
  for (const auto& entry : fs::directory_iterator(queue))
    if (entry.is_regular_file()) pool.push_back(read_whole(entry.path()));
  if (pool.empty()) pool.emplace_back();

  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGALRM}) ::signal(sig, on_crash);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(on_sanitizer_death);

  std::vector<std::uint8_t> seen(kMapSize, 0);
  auto run_one = [&](const std::string& input) {
    std::memset(g_map, 0, sizeof g_map);
    g_previous = 0;
    g_current = &input;
    ::alarm(kRunSeconds);
    run(input);
    ::alarm(0);
    g_current = nullptr;
    bool fresh = false;
    for (std::size_t i = 0; i < kMapSize; ++i) {
      if (!g_map[i]) continue;
      const std::uint8_t b = static_cast<std::uint8_t>(1u << (bucket(g_map[i]) - 1));
      if (!(seen[i] & b)) seen[i] |= b, fresh = true;
    }
    return fresh;
  };
  for (const auto& input : pool) run_one(input);

  Mutator mutator(static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(std::time(nullptr)));
  const auto start = std::chrono::steady_clock::now();
  auto last_report = start;
  std::uint64_t runs = 0, added = 0;
  while (std::chrono::steady_clock::now() - start < budget) {
    for (int batch = 0; batch < 64; ++batch) {
      std::string input = mutator.mutate(pool);
      ++runs;
      if (run_one(input) && g_instrumented) {
        std::ofstream(queue / ("id-" + std::to_string(pool.size())), std::ios::binary) << input;
        pool.push_back(std::move(input));
        ++added;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report > std::chrono::seconds(10)) {
      last_report = now;
      const double secs = std::chrono::duration<double>(now - start).count();
      std::fprintf(stderr, "korv_fuzz %s: %llu runs, %.0f/s, pool %zu (+%llu)\n", argv[1],
                   static_cast<unsigned long long>(runs), runs / secs, pool.size(),
                   static_cast<unsigned long long>(added));
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "korv_fuzz %s: done, %llu runs in %.0f s (%.0f/s), pool %zu (+%llu), %s\n", argv[1],
               static_cast<unsigned long long>(runs), secs, runs / secs, pool.size(),
               static_cast<unsigned long long>(added), g_instrumented ? "edge coverage" : "no coverage: blind");
  return 0;
}
