// Reorientation of a stored map: the layout turned to the new sea side and saved whole.
#include <nlohmann/json.hpp>

#include "domain/beachmap/internal.h"
#include "domain/beachmap/service.h"
#include "store/map_reorient.h"

namespace velmora::beachmap {

using internal::MapFound;
using nlohmann::json;

namespace {

Layout LayoutOf(const Document& d) { return Layout{d.View.Map, d.Spots, d.Decorations}; }

// Takes the spot count as an argument because a Layout doesn't carry it.
Document DocumentOf(Layout l, std::int64_t spot_count) {
  return Document{MapView{std::move(l.Map), spot_count}, std::move(l.Spots), std::move(l.Decorations)};
}

}  // namespace

// Both modes run the same steps up to validation. A dry run then returns a preview, while a real
// run saves through ApplyDocumentAs, so versioning, locks and auditing match an ordinary save.
ReorientResult Service::ReorientMap(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                    std::string_view id, std::int64_t expected, ReorientInput in) const {
  auto es = Authorize(ctx, p, establishment, "establishment.configure");
  if (!IsSeaSide(in.SeaSide)) throw configerr::Invalid("sea_side", "Valore non valido.");

  ReorientResult out;
  auto run = [&](store::Querier& q) {
    auto m = MapFound([&] { return store::GetMap(ctx, q, es, id); });
    // A dry run writes nothing, so it ignores the expected version.
    if (!in.DryRun) internal::CheckVersion(expected, m.Version);
    auto current = LoadDocument(ctx, q, es, m.ID);
    out = ReorientResult{.Document = current, .From = m.SeaSide, .To = in.SeaSide};

    std::vector<std::string> spot_ids;
    spot_ids.reserve(current.Spots.size());
    for (const auto& s : current.Spots) spot_ids.push_back(s.ID);
    // Counted before the same-side return, so the answer carries the figures even when nothing has
    // to turn.
    auto future = store::FutureAllocationsOf(ctx, q, es, spot_ids, Today(ctx, q, es));
    out.FutureAllocations = future.Owners;
    out.SpotsWithFutureAllocations = static_cast<std::int64_t>(future.SpotIDs.size());
    if (in.SeaSide == m.SeaSide) return;

    auto turned = ReorientLayout(in.SeaSide, LayoutOf(current));
    out.Transform = turned.Transform;
    // InputOf keeps the ids, so the save updates the existing rows and finds none to delete.
    auto doc = InputOf(DocumentOf(turned.Layout, current.View.SpotCount));
    // The turned layout must pass the same rules as a hand-edited one, in a preview too.
    ValidateDocument(doc).ThrowIfAny();
    if (in.DryRun) {
      out.Document = DocumentOf(PreviewLayout(LayoutOf(current), turned.Layout), current.View.SpotCount);
      return;
    }
    // Placed after the dry-run return: a preview reports future allocations but is not refused
    // because of them.
    CheckFutureAllocations(future.Owners, in.AcknowledgeFutureAllocations, future.SpotIDs);
    auto summary = [&](json save) {
      return json{{"from_sea_side", m.SeaSide},
                  {"to_sea_side", in.SeaSide},
                  {"transform", out.Transform},
                  {"future_allocations", future.Owners},
                  {"acknowledge_future_allocations", in.AcknowledgeFutureAllocations},
                  {"save", std::move(save)}};
    };
    out.Document = ApplyDocumentAs(ctx, q, p, es, m, std::move(doc), "reoriented", summary);
    out.Applied = true;
  };
  // A dry run reads straight from the database without opening a transaction, and gets the same
  // error prefix as the real one.
  if (in.DryRun) {
    errors::Prefixed("mapping: reorient map", [&] { run(*deps_.DB); });
  } else {
    InTx(ctx, "mapping: reorient map", [&](store::Tx& tx) { run(tx); });
  }
  return out;
}

}  // namespace velmora::beachmap
