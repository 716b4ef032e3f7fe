// A whole analysis run over 200 generated 12-megapixel JPEGs against the local backend, whose
// classification function answers from a scripted table after a fixed latency.
//
// Reports the wall time from start_analyze to reviewReady against the two bounds no run can beat,
//   photos × latency / 4 requests in flight   and   photos × upload preparation time / cores,
// (the target is 1.1 × the larger), and how many classifications were under way over the run: in
// the workers (measured around each request) and at the function (the local backend's request
// counters, sampled), and what a request costs the worker beyond the function's own time.
// --count N runs on the first N photos of the folder only.
//
//   bench/analysis_run.sh            (makes the photos, builds and runs this program)
//   bench_analysis_run [--photos DIR] [--count N] [--latency MS]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include "../tests/support/local_backend_process.hpp"
#include "analysis/analysis_run.hpp"
#include "analysis/classifier.hpp"
#include "auth/account_client.hpp"
#include "auth/config.hpp"
#include "common/event_hub.hpp"
#include "imaging/decode_budget.hpp"
#include "imaging/image_preparer.hpp"
#include "library/library.hpp"
#include "platform/cores.hpp"
#include "platform/file_system.hpp"

namespace fs = std::filesystem;
using namespace mirelune;
using Clock = std::chrono::steady_clock;

namespace {

struct Setup {
  fs::path repo = fs::path(__FILE__).parent_path().parent_path();
  fs::path photos = repo / "bench" / "out" / "photos";
  int count = 200;
  int latency_ms = 200;
};
Setup g_setup;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Time-weighted share of [from, to) during which `level(t)` held each value 0..4.
struct Occupancy {
  std::vector<std::pair<Clock::time_point, int>> steps;  // (time, value from then on)
  std::array<double, 5> share(Clock::time_point from, Clock::time_point to) const {
    std::array<double, 5> out{};
    int value = 0;
    Clock::time_point at = from;
    for (const auto& [t, v] : steps) {
      if (t > from) {
        const auto end = std::min(t, to);
        if (end > at) out[std::clamp(value, 0, 4)] += seconds(end - at);
        at = std::max(at, end);
      }
      value = v;
      if (t >= to) break;
    }
    if (to > at) out[std::clamp(value, 0, 4)] += seconds(to - at);
    const double total = seconds(to - from);
    for (auto& s : out) s = total > 0 ? s / total : 0;
    return out;
  }
};

// A line of /proc/self/status ("VmRSS", "VmHWM") in MB.
double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
  return 0;
}

// Resident memory in MB, from /proc/self/statm (cheaper to read than status).
double resident_mb() {
  std::ifstream in("/proc/self/statm");
  double size = 0, resident = 0;
  in >> size >> resident;
  return resident * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What the memory was made of at the run's resident peak, sampled every millisecond: the decode
// budget held, the allocator's large blocks (own pages) and its arenas (in use and free).
struct MemorySample {
  double rss = 0, budget = 0, mmapped = 0, arena_used = 0, arena_free = 0;
};
MemorySample sample_memory() {
  MemorySample m;
  m.rss = resident_mb();
  m.budget = double(DecodeBudget::shared().in_use()) / (1024.0 * 1024.0);
  const struct mallinfo2 mi = mallinfo2();
  m.mmapped = double(mi.hblkhd) / (1024.0 * 1024.0);
  m.arena_used = double(mi.uordblks) / (1024.0 * 1024.0);
  m.arena_free = double(mi.fordblks) / (1024.0 * 1024.0);
  return m;
}

std::vector<fs::path> photo_files() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(g_setup.photos)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (static_cast<int>(files.size()) > g_setup.count) files.resize(g_setup.count);
  return files;
}

void BM_AnalysisRun(benchmark::State& state) {
  ImagePreparer imaging(*system_file_system(), true);
  const auto files = photo_files();
  if (static_cast<int>(files.size()) != g_setup.count) {
    state.SkipWithError(fmt::format("{} photos expected in {}; run bench/analysis_run.sh",
                                    g_setup.count, g_setup.photos.string())
                            .c_str());
    return;
  }

  // Upload preparation alone, one photo after another, on the first 200 photos at most (a run of
  // 20,000 takes its photos in turn from a smaller set).
  const std::vector<fs::path> sample(files.begin(),
                                     files.begin() + std::min<std::size_t>(files.size(), 200));
  const auto prep_start = Clock::now();
  std::size_t upload_bytes = 0;
  for (const auto& f : sample) {
    auto img = imaging.compress_image(f.string());
    if (!img) {
      state.SkipWithError(("upload preparation failed: " + img.error()).c_str());
      return;
    }
    upload_bytes += img->bytes.size();
  }
  const double prep = seconds(Clock::now() - prep_start) / sample.size();
  // The same work on several threads at once: wall time per photo.
  auto prep_wall_per_photo = [&](std::size_t threads) {
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    {
      std::vector<std::jthread> pool;
      for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
          for (std::size_t i; (i = next++) < sample.size();)
            (void)imaging.compress_image(sample[i].string());
        });
      }
    }
    return seconds(Clock::now() - start) / sample.size();
  };
  // On four threads, as four workers that each prepare their own photo would: time per photo and
  // thread.
  const double prep_parallel = prep_wall_per_photo(4) * 4;
  // On as many threads as the run prepares with. Cores seldom scale linearly (shared caches,
  // clocks, a virtual machine's siblings), so this bound, which no run can beat either, can lie
  // above photos x preparation / cores.
  const std::size_t run_threads = AnalysisRun::prepare_threads();
  const double prep_run_threads = prep_wall_per_photo(run_threads);

  const fs::path work =
      fs::temp_directory_path() / ("mirelune-bench-run-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  test_support::LocalBackendProcess backend(
      {g_setup.repo.string(), (work / "backend").string(),
       R"({"default": {"output": "Categorie: Natuur | Naam: zonnig landschap", "tokens_used": 42}})",
       g_setup.latency_ms});
  if (auto error = backend.start()) {
    state.SkipWithError(error->c_str());
    return;
  }
  auto config = validate_backend_config({backend.url(), backend.anon_key(), ""});
  if (!config) {
    state.SkipWithError(config.error().c_str());
    return;
  }
  auto client = std::make_shared<AccountClient>(*config, nullptr);
  const json signed_up = client->sign_up("bench@example.com", "geheim-wachtwoord", "Bench");
  if (!signed_up.value("ok", false) || !signed_up.contains("session")) {
    state.SkipWithError(("sign-up failed: " + signed_up.dump()).c_str());
    return;
  }
  const std::string token = signed_up["session"]["access_token"];

  // One request's round trip with a typical upload, one after another.
  const auto upload = imaging.compress_image(files.front().string());
  // A few requests first, so the backend's compiler has warmed up.
  for (int i = 0; i < 5; ++i)
    (void)client->classify_photo(upload->bytes, upload->media_type, prompt_text({"Natuur"}), token);
  const auto trip_start = Clock::now();
  constexpr int kTrips = 20;
  for (int i = 0; i < kTrips; ++i)
    (void)client->classify_photo(upload->bytes, upload->media_type, prompt_text({"Natuur"}), token);
  const double round_trip = seconds(Clock::now() - trip_start) / kTrips;

  // The run sees exactly the photos measured above, in an inbox of its own: hard links where
  // the file system allows, else copies (a run leaves symbolic links out).
  const fs::path inbox = work / "inbox";
  fs::create_directories(inbox);
  for (const auto& f : files) {
    std::error_code ec;
    fs::create_hard_link(fs::canonical(f), inbox / f.filename(), ec);
    if (ec) fs::copy_file(fs::canonical(f), inbox / f.filename());
  }
  Library library(*system_file_system(), (work / "settings.json").string());
  library.load();
  library.add_inbox_folder(inbox.string());
  library.toggle_inbox_folder(inbox.string(), true);
  EventHub events;
  std::atomic<bool> running{false}, batch_running{false}, cancel{false};
  Classifier classifier(imaging, client.get(), [&] { return token; });
  const ClassifyStages real = classifier.stages();

  // Worker-side occupancy, measured around each request (the program's own wiring).
  std::mutex mutex;
  Occupancy workers;
  int in_calls = 0;
  std::vector<Clock::time_point> finishes;
  // Where a worker's time goes: in its requests, and from an answer to its next request.
  std::map<std::thread::id, Clock::time_point> last_answer;
  Clock::duration in_requests{}, between_requests{};
  int turns = 0;
  ClassifyStages counted = real;
  counted.send = [&](std::expected<UploadImage, std::string> image,
                     const std::vector<std::string>& cats, const AbandonFn& abandon) {
    const auto sent = Clock::now();
    {
      std::lock_guard lock(mutex);
      workers.steps.emplace_back(sent, ++in_calls);
      if (auto it = last_answer.find(std::this_thread::get_id()); it != last_answer.end()) {
        between_requests += sent - it->second;
        ++turns;
      }
    }
    auto result = real.send(std::move(image), cats, abandon);
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    workers.steps.emplace_back(now, --in_calls);
    finishes.push_back(now);
    in_requests += now - sent;
    last_answer[std::this_thread::get_id()] = now;
    return result;
  };
  std::list<std::jthread> threads;
  AnalysisRun run(
      {events, *system_file_system(), library, running, batch_running, cancel,
       [] { return std::set<std::string>{}; }, classifier.as_function(),
       [&](std::function<void(std::stop_token)> w) { threads.emplace_back(std::move(w)); },
       &imaging, nullptr, counted});

  for (auto _ : state) {
    backend.function_stats(true);
    // Function-side occupancy, sampled from the backend's counters.
    Occupancy function;
    std::atomic<bool> sampling{true};
    std::jthread sampler([&] {
      while (sampling.load()) {
        const std::string stats = backend.function_stats();
        if (!stats.empty())
          function.steps.emplace_back(Clock::now(), json::parse(stats)["in_flight"].get<int>());
        // Not more often: each sample is a request the backend's one event loop must answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    MemorySample at_peak;
    double budget_peak = 0;
    std::jthread memory_sampler([&] {
      while (sampling.load()) {
        const MemorySample m = sample_memory();
        if (m.rss > at_peak.rss) at_peak = m;
        budget_peak = std::max(budget_peak, m.budget);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });

    const double rss_before = status_mb("VmRSS");
    // The peak of the run alone, not of the preparation timed above.
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto start = Clock::now();
    const json answer = run.start_analyze();
    if (answer.value("started", false) != true) {
      state.SkipWithError(("start_analyze: " + answer.dump()).c_str());
      return;
    }
    json outcome;
    while (outcome.is_null()) {
      for (auto& e : events.poll()) {
        if (e["event"] == "reviewReady" || e["event"] == "analyzeError") outcome = e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto end = Clock::now();
    sampling = false;
    sampler.join();
    memory_sampler.join();
    threads.clear();
    if (outcome["event"] != "reviewReady" ||
        outcome["data"]["results"].size() != static_cast<std::size_t>(g_setup.count)) {
      state.SkipWithError(("the run did not classify every photo: " + outcome.dump()).c_str());
      return;
    }
    // The review items are the page's copy now, not the program's.
    outcome = json();

    const double wall = seconds(end - start);
    // The latency the function really had: its time per call, arrival to answer.
    double function_ms = 0;
    if (const std::string stats = backend.function_stats(); !stats.empty()) {
      const json s = json::parse(stats);
      if (s.value("total", 0) > 0) function_ms = s.value("time_ms", 0.0) / s["total"].get<int>();
    }
    const double rss_after = status_mb("VmRSS"), rss_peak = status_mb("VmHWM");
    const double ideal = g_setup.count * (prep + g_setup.latency_ms / 1000.0) / 4;
    const std::size_t cores = usable_cores();
    const double bound_latency = g_setup.count * (g_setup.latency_ms / 1000.0) / 4;
    const double bound_prep = g_setup.count * prep / cores;
    const double bound = std::max(bound_latency, bound_prep);
    state.SetIterationTime(wall);
    // "All but the last three": from the first call until the fourth-last one finished.
    std::sort(finishes.begin(), finishes.end());
    const auto first_call = workers.steps.front().first;
    const auto full_until = finishes[finishes.size() - 4];
    const auto w = workers.share(first_call, full_until);
    const auto f = function.share(first_call, full_until);
    double f_mean = 0;
    for (int i = 0; i <= 4; ++i) f_mean += i * f[i];

    state.counters["photos"] = g_setup.count;
    state.counters["prep_ms"] = prep * 1000;
    state.counters["prep4_ms"] = prep_parallel * 1000;
    state.counters["round_trip_ms"] = round_trip * 1000;
    state.counters["ratio_vs_prep4"] =
        wall / (g_setup.count * (prep_parallel + g_setup.latency_ms / 1000.0) / 4);
    state.counters["ideal_s"] = ideal;
    state.counters["wall_s"] = wall;
    state.counters["ratio"] = wall / ideal;
    state.counters["bound_s"] = bound;
    state.counters["ratio_vs_bound"] = wall / bound;
    state.counters["function_ms"] = function_ms;
    state.counters["ratio_vs_function_latency"] =
        wall / std::max(g_setup.count * function_ms / 1000 / 4, bound_prep);
    const double bound_prep_measured = g_setup.count * prep_run_threads;
    state.counters["bound_prep_measured_s"] = bound_prep_measured;
    state.counters["ratio_vs_measured_bounds"] =
        wall / std::max(bound_latency, bound_prep_measured);
    state.counters["workers_4_share"] = w[4];
    state.counters["function_4_share"] = f[4];
    state.counters["function_mean"] = f_mean;
    state.counters["worker_request_ms"] = seconds(in_requests) * 1000 / g_setup.count;
    state.counters["worker_turn_ms"] = turns > 0 ? seconds(between_requests) * 1000 / turns : 0.0;
    const double ideal4 = g_setup.count * (prep_parallel + g_setup.latency_ms / 1000.0) / 4;
    std::fprintf(
        stderr,
        "photos %d, latency %d ms, upload %.0f KB average\n"
        "upload preparation: %.1f ms/photo alone, %.1f ms/photo four at once; one request's "
        "round trip %.1f ms\n"
        "wall %.2f s; bounds: photos x latency / 4 = %.2f s, photos x preparation / %zu cores = "
        "%.2f s; wall / larger bound %.3f (target <= 1.1)\n"
        "against four workers each preparing then sending: ideal %.2f s, ratio %.3f; with the "
        "four-at-once preparation: ideal %.2f s, ratio %.3f\n"
        "in the workers, until the last three: 4 in flight %.1f%%, 3 %.1f%%, fewer %.1f%%\n"
        "at the function, until the last three: 4 in flight %.1f%%, 3 %.1f%%, fewer "
        "%.1f%%, mean %.2f\n"
        "memory: %.0f MB before the run, %.0f MB after it, %.0f MB at the run's peak; kept "
        "after the run %.2f KB per photo (target <= 2 KB)\n"
        "first request %.0f ms after the start, last answer %.0f ms before reviewReady\n"
        "the function's own time per call (arrival to answer): %.1f ms; with that latency the "
        "larger bound is %.2f s and wall / bound %.3f\n"
        "a request as the worker sees it: %.2f ms; from an answer to the worker's next request: "
        "%.3f ms\n"
        "preparation on the run's %zu threads at once: %.1f ms per photo, so photos x that = "
        "%.2f s; wall / max(photos x latency / 4, that) %.3f\n"
        "at the sampled resident peak (%.0f MB): decode budget held %.0f MB (of %.0f; at most "
        "%.0f during the run), allocator's own-page blocks %.0f MB, its arenas %.0f MB in use "
        "and %.0f MB free\n",
        g_setup.count, g_setup.latency_ms, upload_bytes / 1024.0 / sample.size(), prep * 1000,
        prep_parallel * 1000, round_trip * 1000, wall, bound_latency, cores, bound_prep,
        wall / bound, ideal, wall / ideal, ideal4, wall / ideal4, w[4] * 100, w[3] * 100,
        (w[0] + w[1] + w[2]) * 100, f[4] * 100, f[3] * 100, (f[0] + f[1] + f[2]) * 100, f_mean,
        rss_before, rss_after, rss_peak, (rss_after - rss_before) * 1024 / g_setup.count,
        seconds(first_call - start) * 1000, seconds(end - finishes.back()) * 1000, function_ms,
        std::max(g_setup.count * function_ms / 1000 / 4, bound_prep),
        wall / std::max(g_setup.count * function_ms / 1000 / 4, bound_prep),
        seconds(in_requests) * 1000 / g_setup.count,
        turns > 0 ? seconds(between_requests) * 1000 / turns : 0.0, run_threads,
        prep_run_threads * 1000, bound_prep_measured,
        wall / std::max(bound_latency, bound_prep_measured), at_peak.rss, at_peak.budget,
        double(DecodeBudget::shared().limit()) / (1024.0 * 1024.0), budget_peak, at_peak.mmapped,
        at_peak.arena_used, at_peak.arena_free);
  }
  fs::remove_all(work);
}
BENCHMARK(BM_AnalysisRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  ImagePreparer::init_codec(argv[0]);
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc)
      g_setup.photos = argv[++i];
    else if (a == "--count" && i + 1 < argc)
      g_setup.count = std::stoi(argv[++i]);
    else if (a == "--latency" && i + 1 < argc)
      g_setup.latency_ms = std::stoi(argv[++i]);
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
