// bench_write_mix: writes the seeded telegram mix (bench/e2e_mix.h) to
// standard output as one stream for `telegram-parse --split`. Every
// telegram of the mix already ends with its "NNNN" line; a payload that is
// no telegram gets one too, so that the stream cuts into exactly -n
// records.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/e2e_mix.h"

int main(int argc, char** argv) {
  CLI::App app{"Writes the seeded telegram mix as one stream",
               "bench_write_mix"};
  int n = 20000;
  uint64_t seed = 1;
  app.add_option("-n", n, "telegrams")->check(CLI::PositiveNumber);
  app.add_option("--seed", seed, "seed of the mix");
  CLI11_PARSE(app, argc, argv);

  std::string out;
  for (const e2ebench::RawTelegram& t : e2ebench::MakeMix(n, seed)) {
    out += t.data;
    if (t.kind.empty()) out += "NNNN\n";
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t w =
        ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::perror("bench_write_mix: write");
      return 1;
    }
    done += static_cast<std::size_t>(w);
  }
  return 0;
}
