// The row generator on a stored map: a preview, or the rows added through the whole-map save.
#include <fmt/format.h>

#include "domain/beachmap/internal.h"
#include "domain/beachmap/service.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::beachmap {

using configerr::ValidationError;
using internal::MapFound;

// Computes the new spots and the labels already in use without writing anything. Field problems
// throw, while label conflicts are only returned, so a preview can show them.
GenerateResult Service::PreviewRows(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                    const store::Map& m, GenerateParams params) const {
  // The stored map decides the sea side, whatever the caller sent.
  params.SeaSide = m.SeaSide;
  auto generated = Generate(std::move(params));

  ValidationError errs;
  // The first spot's zone is the one checked, so Generate must give at least one spot.
  const auto zone = store::IfFound([&] { return store::GetZone(ctx, q, es, generated.front().ZoneID); });
  CheckGenerateZone(errs, zone ? &*zone : nullptr, m.ID);

  GenerateResult out;
  out.Spots.reserve(generated.size());
  for (const auto& s : generated) out.Spots.push_back(SpotInputOf(s));
  const auto fields = MapInputOf(m);
  for (std::size_t i = 0; i < out.Spots.size(); ++i) {
    // A fresh collector per spot lets the loop stop at the first bad one and report it by label
    // and 1-based position, together with any zone problem.
    ValidationError scratch;
    ValidateSpotFields(scratch, "spot", out.Spots[i], fields);
    if (scratch.Empty()) continue;
    auto problem = SpotProblem(out.Spots[i].Label, i + 1, scratch.Fields().front().Message);
    errs.Add(problem.Field, problem.Message);
    break;
  }
  errs.ThrowIfAny();

  out.ConflictingLabels = ConflictingLabels(generated, store::ListMapSpots(ctx, q, es, m.ID));
  return out;
}

GenerateResult Service::GenerateRows(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     std::string_view id, bool apply, GenerateParams params,
                                     std::optional<std::int64_t> expected) const {
  auto es = Authorize(ctx, p, establishment, "establishment.configure");
  if (!apply) {
    auto m = MapFound([&] { return store::GetMap(ctx, *deps_.DB, es, id); });
    return PreviewRows(ctx, *deps_.DB, es, m, std::move(params));
  }
  if (!expected) throw configerr::ErrIfMatchRequired;
  GenerateResult out;
  InTx(ctx, "mapping: generate rows", [&](store::Tx& tx) {
    auto m = MapFound([&] { return store::GetMap(ctx, tx, es, id); });
    // Worked out again inside the transaction, so the conflicts are judged on the map read there.
    // Field problems therefore surface before a version mismatch, and that before label conflicts.
    out = PreviewRows(ctx, tx, es, m, params);
    internal::CheckVersion(expected, m.Version);
    if (!out.ConflictingLabels.empty()) internal::Wrapf(ErrLabelsExist, LabelList(out.ConflictingLabels));
    // The save takes the whole document, so the new spots are appended to the stored ones and the
    // result is validated as one.
    auto in = InputOf(LoadDocument(ctx, tx, es, m.ID));
    in.Spots.insert(in.Spots.end(), out.Spots.begin(), out.Spots.end());
    ValidateDocument(in).ThrowIfAny();
    out.Document = ApplyDocumentAs(ctx, tx, p, es, m, std::move(in), "rows_generated");
    out.Applied = true;
  });
  return out;
}

}  // namespace velmora::beachmap
