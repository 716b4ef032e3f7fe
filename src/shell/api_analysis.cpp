// Bridge methods of the classification: start_analyze, cancel_analyze, and re-asking it for
// selected review items (rename_selection), all with the one classifier.
#include <memory>
#include <set>
#include <string>

#include "analysis/analysis_run.hpp"
#include "analysis/classifier.hpp"
#include "filing/naming.hpp"
#include "library/processed_register.hpp"
#include "shell/api.hpp"

namespace mirelune {

void Api::register_analysis_methods() {
  // The access token is read at each request, so a sign-in or sign-out in between counts.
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
  m_methods.add("start_analyze", [run] { return run->start_analyze(); });
  m_methods.add("cancel_analyze", [run] { run->cancel_analyze(); });

  // The re-asked items get their final names here, by the analysis's own naming: the page
  // sends the names its other rows hold and never builds a name itself.
  auto namer = std::make_shared<DestinationNamer>(library, imaging());
  m_methods.add("rename_selection", [this, classifier, namer](JsonArray items,
                                                              std::optional<JsonArray> names) {
    std::set<std::string> taken;
    if (names) {
      for (const json& name : *names)
        if (name.is_string()) taken.insert(name.get<std::string>());
    }
    return rename_items(
        items.get(), classifier->as_function(), [this] { return library.categories(); },
        [namer](const json& item, const std::string& category, const std::string& creative,
                const std::set<std::string>& held) {
          return namer->name_review_item(item, category, creative, held);
        },
        std::move(taken));
  });
}

}  // namespace mirelune
