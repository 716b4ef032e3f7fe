// The activity log of a very long run: 160,000 lines (a run of 20,000 photos with eight lines
// each, or many runs in one session), then 64 get_log answers built and serialised at once, as
// 64 pages (or a page that asks in a loop) would have them. Prints the size of one answer and
// the process's memory before, at the peak of and after the 64 calls.
//
//   bench_log_answer [--lines N] [--calls N]
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/event_hub.hpp"
#include "platform/memory.hpp"

namespace {

double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t lines = 160000, calls = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--lines") lines = std::stoul(argv[i + 1]);
    if (a == "--calls") calls = std::stoul(argv[i + 1]);
  }
  mirelune::return_large_blocks_when_freed();  // as the program does at start
  mirelune::EventHub events;
  for (std::size_t i = 0; i < lines; ++i) {
    events.log(fmt::format("Fout bij IMG_{:06}.jpg: geen leesbare foto", i), "error");
    if (i % 1000 == 999) (void)events.poll();  // a page that keeps up
  }
  (void)events.poll();
  mirelune::return_free_memory();
  const double before = status_mb("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
  const std::size_t one = events.log_entries().dump().size();
  std::vector<std::size_t> sizes(calls);
  {
    std::vector<std::jthread> pages;
    for (std::size_t c = 0; c < calls; ++c)
      pages.emplace_back([&, c] { sizes[c] = events.log_entries().dump().size(); });
  }
  const double peak = status_mb("VmHWM");
  const double after = status_mb("VmRSS");
  std::printf(
      "%zu log lines: one get_log answer %.1f KB (target <= 400 KB); %zu answers at once: memory "
      "%.0f MB before, %.0f MB at the peak (+%.0f MB, target <= 100 MB), %.0f MB after\n",
      lines, one / 1024.0, calls, before, peak, peak - before, after);
  return 0;
}
