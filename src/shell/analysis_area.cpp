/*
 * Wires one classifier into both the analysis run and the renaming of selected review items, and
 * registers the methods that reach them. A run works on the shared background threads, while
 * rename_selection returns its result from the call itself. Both take the access token through the
 * session keeper.
 */
#include "shell/analysis_area.hpp"

#include <string>

#include "analysis/analysis_run.hpp"
#include "analysis/classifier.hpp"
#include "filing/naming.hpp"
#include "filing/review_keeper.hpp"
#include "library/library.hpp"
#include "library/processed_register.hpp"
#include "shell/background_work.hpp"
#include "shell/busy.hpp"
#include "shell/method_table.hpp"
#include "shell/session_keeper.hpp"

namespace mirelune {

AnalysisArea::AnalysisArea(MethodTable& methods, Deps deps) {
  // The access token is read at each request, so a sign-in, sign-out or renewal in between
  // counts.
  m_classifier = std::make_shared<const Classifier>(
      deps.imaging, deps.account, [session = &deps.session] { return session->access_token(); },
      [session = &deps.session](const std::string& refused) {
        return session->after_refusal(refused);
      });
  // deps is a parameter and ends with this constructor, so the callbacks capture pointers to the
  // objects it refers to, never deps itself. Those objects must outlive this area.
  m_run = std::make_unique<AnalysisRun>(AnalysisDeps{
      .events = deps.events,
      .files = deps.files,
      .library = deps.library,
      .running = deps.busy.analysis,
      .batch_running = deps.busy.batch,
      .cancel_flag = m_cancel,
      .load_processed_names = [processed = &deps.processed] { return processed->load(); },
      .classify = m_classifier->as_function(),
      .spawn = [work = &deps.work](
                   std::function<void(std::stop_token)> w) { work->spawn(std::move(w)); },
      .imaging = &deps.imaging,
      .now = deps.local_now,
      .stages = m_classifier->stages(),
  });
  methods.add("start_analyze", [this, reviews = &deps.reviews] {
    json answer = m_run->start_analyze();
    // Only the presence of "started" is tested. A start that was refused lacks it, and the earlier
    // review is then kept.
    if (answer.contains("started")) reviews->forget();
    return answer;
  });
  methods.add("cancel_analyze", [this] { m_run->cancel_analyze(); });

  // The re-asked items get their final names here, by the analysis's own naming: the page
  // sends the names its other rows hold and never builds a name itself.
  m_namer =
      std::make_unique<DestinationNamer>(deps.files, deps.library, &deps.imaging, deps.local_now);
  methods.add("rename_selection", [this, library = &deps.library, files = &deps.files](
                                      JsonArray items, std::optional<JsonArray> names) {
    ItemNaming naming{
        .name =
            [this](const json& item, const std::string& category, const std::string& creative,
                   const TakenNames& held) {
              return m_namer->name_review_item(item, category, creative, held);
            },
        .taken = TakenNames(*files),
    };
    if (names) {
      // These names join the set that naming avoids; entries that are not text are skipped, and
      // without a list nothing is added.
      for (const json& name : *names)
        if (name.is_string()) naming.taken.insert(name.get<std::string>());
    }
    return rename_items(
        items.get(), m_classifier->as_function(), [library] { return library->categories(); },
        std::move(naming));
  });
}

// Defined here, where the types behind the unique_ptr members are complete; the header only
// declares them, which is not enough to delete them.
AnalysisArea::~AnalysisArea() = default;

}  // namespace mirelune
