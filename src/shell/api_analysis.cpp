// Bridge methods of the analysis run: start_analyze, cancel_analyze.
#include <memory>

#include "analysis/analysis_run.hpp"
#include "analysis/classifier.hpp"
#include "library/processed_register.hpp"
#include "shell/api.hpp"

namespace mirelune {

void Api::register_analysis_methods() {
  auto classifier =
      std::make_shared<const Classifier>(imaging(), account(), [this] { return access_token(); });
  ClassifyFn classify = [classifier, fn = classifier->as_function()](
                            const std::string& path, const std::vector<std::string>& categories) {
    return fn(path, categories);
  };
  auto run = std::make_shared<AnalysisRun>(AnalysisDeps{
      .events = events,
      .library = library,
      .running = analysis_running,
      .batch_running = batch_running,
      .cancel_flag = _cancel_flag,
      .load_processed_names = [this] { return processed_register().load(); },
      .classify = std::move(classify),
      .spawn = [this](std::function<void(std::stop_token)> work) { _spawn(std::move(work)); },
      .imaging = imaging(),
      .now = nullptr,
      .stages = classifier->stages(),
  });
  add_method("start_analyze", [run](const Args&) { return run->start_analyze(); });
  add_method("cancel_analyze", [run](const Args&) {
    run->cancel_analyze();
    return json(nullptr);
  });
}

}  // namespace mirelune
