// The fuzzer executable of one entry point (KORV_FUZZ_TARGET names it), for
// afl-fuzz: each run reads one input from standard input, or from each file
// named on the command line.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "targets.hpp"

#define KORV_STRINGIFY2(x) #x
#define KORV_STRINGIFY(x) KORV_STRINGIFY2(x)

namespace {

constexpr std::string_view kTarget = KORV_STRINGIFY(KORV_FUZZ_TARGET);

void (*target())(std::string_view) {
  for (const auto& t : korv::fuzz::kTargets)
    if (t.name == kTarget) return t.run;
  return nullptr;
}

std::string read_stdin() {
  std::string input;
  char chunk[65536];
  for (ssize_t n; (n = ::read(STDIN_FILENO, chunk, sizeof chunk)) > 0;) input.append(chunk, static_cast<std::size_t>(n));
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  auto run = target();
  if (!run) return 2;
  if (argc < 2) {
    run(read_stdin());
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    run(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return 0;
}
