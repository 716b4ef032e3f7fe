// The two costs the page pays all the time: polling an empty queue, and the snapshot that
// answers every edit (5 inbox folders of 10,000 photos under one parent).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/file_system.hpp"
#include "shell/api.hpp"

namespace {

using mirelune::Api;
using mirelune::ApiDeps;
using mirelune::json;

// Shared by the benchmarks through get(): the first call builds the folders and the bridge, later
// calls reuse them, and the destructor clears the scratch folder at program exit.
class Library {
 public:
  static Library& get() {
    static Library lib;
    return lib;
  }
  Api& api() { return *m_api; }
  ~Library() {
    // Members are destroyed only after this body, so without the reset the bridge would still be
    // alive while its folders are deleted.
    m_api.reset();
    // With an error code a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }

 private:
  Library() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirelune-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the real folder name afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    m_root = tmpl;
    ApiDeps deps;
    deps.paths = mirelune::compute_app_paths(m_root + "/app", (m_root + "/appdata").c_str(),
                                             m_root.c_str(), nullptr);
    json folders = json::array();
    for (int f = 1; f <= 5; ++f) {
      std::string folder = m_root + "/photos/inbox" + std::to_string(f);
      std::filesystem::create_directories(folder);
      for (int i = 0; i < 10000; ++i) {
        // Mixed extensions and letter cases, all of them photos.
        static const char* ext[] = {".jpg", ".JPG", ".jpeg", ".png", ".webp", ".bmp"};
        // The number keeps names distinct while the extension cycles: 0 gives IMG_0.jpg, 1 gives
        // IMG_1.JPG, 6 gives IMG_6.jpg again.
        std::string name = folder + "/IMG_" + std::to_string(i) + ext[i % 6];
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::close(fd);
      }
      folders.push_back(folder);
    }
    std::filesystem::create_directories(m_root + "/photos/Feest");
    // Listed and selected in the settings the bridge starts from.
    std::filesystem::create_directories(
        std::filesystem::path(deps.paths.settings_path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the settings are
    // complete on disk before the bridge is constructed.
    std::ofstream(deps.paths.settings_path)
        << json{{"inbox_folders", folders}, {"selected_inbox_folders", folders}}.dump();
    deps.env.files = mirelune::system_file_system();
    m_api = std::make_unique<Api>(std::move(deps));
  }

  std::string m_root;
  std::unique_ptr<Api> m_api;
};

void BM_PollEventsEmpty(benchmark::State& state) {
  // Fetched before the loop, so building the fixture is never timed.
  Api& api = Library::get().api();
  const json no_args = json::array();
  for (auto _ : state) {
    auto r = api.call("poll_events", no_args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PollEventsEmpty);

void BM_EventHubPollEmpty(benchmark::State& state) {
  // A hub of its own, without the bridge's call by name around the poll.
  mirelune::EventHub events;
  for (auto _ : state) {
    json r = events.poll();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EventHubPollEmpty);

void BM_BuildState50k(benchmark::State& state) {
  Api& api = Library::get().api();
  const json no_args = json::array();
  std::size_t photos = 0;
  for (auto _ : state) {
    auto r = api.call("get_state", no_args);
    const json& s = *r;
    // Reset each time, so the counter reports one snapshot's total, not a sum over iterations.
    photos = 0;
    for (const auto& [k, v] : s["folder_counts"].items()) photos += v.get<std::size_t>();
    benchmark::DoNotOptimize(s);
  }
  state.counters["photos"] = static_cast<double>(photos);
}
// Wall time also counts waiting on the disk, which CPU time would leave out.
BENCHMARK(BM_BuildState50k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
