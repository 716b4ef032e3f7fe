#include "shell/review_area.hpp"

#include "common/event_hub.hpp"
#include "filing/naming.hpp"
#include "filing/review_keeper.hpp"
#include "shell/method_table.hpp"

namespace mirelune {

namespace {

json offer_json(const ReviewKeeper::Offer& offer) {
  json answer = json::object();
  answer["review"] = offer.review;
  answer["expired"] = offer.expired;
  answer["restorable"] = offer.restorable;
  return answer;
}

}  // namespace

ReviewArea::ReviewArea(MethodTable& methods, EventHub& events, ReviewKeeper& reviews,
                       DestinationNamer namer)
    : m_namer(std::make_unique<DestinationNamer>(std::move(namer))) {
  methods.add("save_review", [&reviews](JsonArray rows, JsonObject summary) {
    if (!is_review_rows(rows.get()))
      throw ArgError("Argument 1 moet een lijst van voorstellen zijn, elk met zijn foto");
    reviews.keep(rows.get(), summary.get());
  });

  // {"review": the open review or null, "expired": whether one was dropped because its photos
  // moved, "restorable": the proposals of the review thrown away last}.
  methods.add("get_review", [&reviews] { return offer_json(reviews.open()); });
  methods.add("restore_review", [&reviews] { return offer_json(reviews.restore()); });

  methods.add("cancel_review", [&events, &reviews] {
    reviews.discard();
    // Straight onto the queue: not part of the activity log.
    json payload = json::object();
    payload["message"] = "Geannuleerd";
    payload["kind"] = "info";
    events.push("log", std::move(payload));
  });

  methods.add("apply_name_options", [this](JsonArray items) {
    json answer = json::object();
    answer["updated"] = m_namer->redate_review_items(items.get());
    return answer;
  });
}

ReviewArea::~ReviewArea() = default;

}  // namespace mirelune
