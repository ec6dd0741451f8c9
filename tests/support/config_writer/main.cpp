// A writer of "config.json" for the kill tests, small so that starting it
// costs little:
//   korv_config_writer <home> <n>
// saves two documents in turn through the program's own config writer into
// the data folder of <home>, and kills itself with SIGKILL at the n-th
// moment of its saving (counted from 1): just before a write to a file
// (which is then cut in half), a data sync or a rename. Walking n over every
// moment of a save stops the writer at each step in turn, where a kill at
// a random time would mostly land between saves.
// The documents are the ones config_writer.hpp describes.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "data/config_store.hpp"
#include "data/data_folder.hpp"
#include "support/config_writer/config_writer.hpp"

namespace {

long g_moments_left = 0;

// Whether this moment is the one to die at.
bool last_moment() { return --g_moments_left == 0; }

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  std::_Exit(99);  // not reached
}

}  // namespace

// These take the place of the C library's for every call made from this
// program's own code, which the config writer is linked into.
extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
  if (fd > 2 && last_moment()) {
    (void)::syscall(SYS_write, fd, bytes, size / 2);
    die();
  }
  return ::syscall(SYS_write, fd, bytes, size);
}

extern "C" int fsync(int fd) {
  if (last_moment()) die();
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  if (last_moment()) die();
  return static_cast<int>(::syscall(SYS_rename, from, to));
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korv_config_writer <home> <moment>\n");
    return 2;
  }
  g_moments_left = std::strtol(argv[2], nullptr, 10);
  if (g_moments_left < 1) return 2;
  korv::data::ScopedHomeFolder home{std::filesystem::path(argv[1])};
  const korv::Json documents[] = {korv::test::config_writer_document('B'), korv::test::config_writer_document('A')};
  for (unsigned long n = 0;; ++n) {
    if (!korv::data::write_raw_json(documents[n % 2])) return 3;
  }
}
