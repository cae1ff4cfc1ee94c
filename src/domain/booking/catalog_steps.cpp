/*
 * Carries booking lines from the client's input to rows and stock requests, and back again.
 * loadCatalog gathers the packs, extras, spots and zones that the other steps look up, and resolve
 * checks the lines against them and reports every fault found at once. Pricing then goes through
 * simulateInput, the pricer and splitQuote, which folds the pricer's lines back onto the
 * request's. buildRows turns the result into rows, allocRequest asks the inventory for what those
 * rows need, and linesToInput reads stored rows back as input. The steps pair lines with totals by
 * index, so the order of the lines must stay the same throughout.
 */
#include "domain/booking/catalog_steps.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "errors/prefixed.h"
#include "store/ids.h"
#include "store/reference.h"

namespace velmora::booking {

namespace {

// A seat zone requires a spot on the line, and a quantity zone is the one kind that takes more
// than one unit. Any other mode makes the spot optional and holds the quantity at 1.
constexpr std::string_view kModeSeat = "seat";
constexpr std::string_view kModeQuantity = "quantity";
// Places of a zone sold by quantity on one line: each is priced as a line of its own.
constexpr std::int64_t kMaxLineQuantity = 1000;

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The key is copied first because the row it comes from is moved in the same call. A row with an
// ID already present replaces the older one.
template <class Row>
void fill(catalog::byID<Row>& into, std::vector<Row> rows) {
  for (auto& r : rows) {
    auto id = r.ID;
    into.insert_or_assign(std::move(id), std::move(r));
  }
}

}  // namespace

// Loads packs and extras whole, but spots and zones just for the IDs that the lines name. An ID
// without a row raises no error here; it is missing from the result, and resolve reports it as
// unknown.
catalog loadCatalog(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    const std::vector<LineInput>& lines, const std::vector<ExtraInput>& /*extras*/) {
  catalog c;
  // The packs and extras change seldom: kept per reference version, copied per request.
  auto kept = errors::Prefixed("booking: packs", [&] {
    return store::Referenced<catalog>(ctx, q, scope.ID(), "booking.catalog", [&] {
      catalog all;
      fill(all.packs, errors::Prefixed("booking: packs", [&] { return store::ListAllPacks(ctx, q, scope); }));
      fill(all.extras, errors::Prefixed("booking: extras", [&] { return store::ListAllExtras(ctx, q, scope); }));
      return all;
    });
  });
  c.packs = kept->packs;
  c.extras = kept->extras;
  std::vector<std::string> spot_ids, zone_ids;
  for (const auto& l : lines) {
    if (!l.SpotID.empty()) spot_ids.push_back(l.SpotID);
    for (const auto& s : l.Segments) spot_ids.push_back(s.SpotID);
    if (!l.ZoneID.empty()) zone_ids.push_back(l.ZoneID);
  }
  // Has to run before the zones are loaded: a line may name a spot and no zone, and the spot's own
  // zone is then needed for the checks.
  if (!spot_ids.empty()) {
    for (auto& s : store::BookingSpotsByIDs(ctx, q, scope, spot_ids)) {
      zone_ids.push_back(s.ZoneID);
      auto id = s.ID;
      c.spots.insert_or_assign(std::move(id), std::move(s));
    }
  }
  // Ids that name no row cannot match one: only the others go into the kept value's name.
  std::erase_if(zone_ids, [](const std::string& id) { return !store::PlausibleID(id); });
  if (!zone_ids.empty()) {
    // Sorted and without duplicates, the same set of zones gives the same name in whatever order
    // the lines list them: b, a, b becomes "booking.zones.a.b".
    std::sort(zone_ids.begin(), zone_ids.end());
    zone_ids.erase(std::unique(zone_ids.begin(), zone_ids.end()), zone_ids.end());
    // Zones are reference data: kept per version, like the packs.
    auto zones = errors::Prefixed("booking: zones", [&] {
      return store::Referenced<std::vector<store::Zone>>(
          ctx, q, scope.ID(), fmt::format("booking.zones.{}", fmt::join(zone_ids, ".")),
          [&] { return store::ListZonesByIDs(ctx, q, scope, zone_ids); });
    });
    fill(c.zones, *zones);
  }
  return c;
}

// Adds at most one error per extra, the first that applies. A MaxQuantity of 0 means no upper
// limit; with 3, a quantity of 3 passes and 4 is refused.
void catalog::checkExtra(configerr::ValidationError& v, std::string_view path, std::string_view extra_id,
                         std::int64_t quantity) const {
  const auto* x = extra(extra_id);
  if (x == nullptr) {
    v.Add(fmt::format("{}.extra_id", path), "Extra inesistente.");
  } else if (!x->Active) {
    v.Add(fmt::format("{}.extra_id", path), "Extra non attivo.");
  } else if (quantity < 1) {
    v.Add(fmt::format("{}.quantity", path), "Almeno 1.");
  } else if (x->MaxQuantity > 0 && quantity > x->MaxQuantity) {
    v.Add(fmt::format("{}.quantity", path), fmt::format("Massimo {}.", x->MaxQuantity));
  }
}

// Needs at least one segment, since it reads the first without asking; resolve calls it under that
// condition. The line takes the first segment's spot even when it named another, so the later spot
// and zone checks run on that one.
void catalog::resolveSegments(configerr::ValidationError& v, std::string_view path, PricedLine& out,
                              const LineInput& in) const {
  const auto& first = in.Segments.front().SpotID;
  if (!in.SpotID.empty() && in.SpotID != first) {
    v.Add(fmt::format("{}.spot_id", path), "Deve essere la postazione del primo segmento.");
  }
  out.SpotID = first;
  out.Segments = in.Segments;
  const auto* p = pack(in.PackID);
  for (std::size_t k = 0; k < in.Segments.size(); ++k) {
    // The second segment of the first line is reported as "lines[0].segments[1].spot_id".
    auto field = fmt::format("{}.segments[{}].spot_id", path, k);
    const auto* s = spot(in.Segments[k].SpotID);
    if (s == nullptr) {
      v.Add(std::move(field), "Postazione inesistente.");
    } else if (!s->Active) {
      v.Add(std::move(field), "Postazione non attiva.");
    } else if (const auto* z = zone(s->ZoneID); z != nullptr && z->AssignmentMode == kModeQuantity) {
      // An unknown zone falls through this test, as its mode cannot be read.
      v.Add(std::move(field), "Le zone a quantità non hanno postazioni.");
    } else if (p != nullptr && !p->AllowedZoneIDs.empty() && !contains(p->AllowedZoneIDs, s->ZoneID)) {
      v.Add(std::move(field), "Pack non disponibile nella zona di questa postazione.");
    }
  }
}

// Collects the errors of all lines and throws them together, so the client can mend them in one
// go. When it returns, line i of the result is line i of the input.
std::vector<PricedLine> catalog::resolve(const std::vector<LineInput>& lines, std::string_view prefix) const {
  configerr::ValidationError v;
  std::vector<PricedLine> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& in = lines[i];
    const auto p = fmt::format("{}[{}]", prefix, i);
    auto field = [&](std::string_view suffix) { return p + std::string(suffix); };
    PricedLine l = in;
    // A quantity of 0 or less counts as 1 and is not an error.
    l.Quantity = std::max<std::int64_t>(in.Quantity, 1);
    l.Segments.clear();
    if (!in.Segments.empty()) resolveSegments(v, p, l, in);

    // Looked up ahead of the checks because the zone rule further down needs the pack as well; an
    // unknown pack skips that rule.
    const auto* pk = pack(l.PackID);
    if (l.PackID.empty()) {
      v.Add(field(".pack_id"), "Campo obbligatorio.");
    } else if (pk == nullptr) {
      v.Add(field(".pack_id"), "Pack inesistente.");
    } else if (!pk->Active) {
      v.Add(field(".pack_id"), "Pack non attivo.");
    }

    if (!l.SpotID.empty()) {
      const auto* s = spot(l.SpotID);
      if (s == nullptr) {
        v.Add(field(".spot_id"), "Postazione inesistente.");
      } else if (!s->Active) {
        v.Add(field(".spot_id"), "Postazione non attiva.");
      } else if (!l.ZoneID.empty() && l.ZoneID != s->ZoneID) {
        // The line keeps the zone it named; the zone checks below run on it.
        v.Add(field(".zone_id"), "La postazione non appartiene alla zona indicata.");
      } else {
        // A line that named just its spot gets its zone here, so the zone checks below and the
        // stored row have one.
        l.ZoneID = s->ZoneID;
      }
    }

    // The zone can also be empty because the named spot is unknown or inactive. That was reported
    // above, so a second error is added just when no spot was named.
    if (l.ZoneID.empty()) {
      if (l.SpotID.empty()) v.Add(field(".zone_id"), "Indica la zona o la postazione.");
    } else if (const auto* z = zone(l.ZoneID); z == nullptr) {
      v.Add(field(".zone_id"), "Zona inesistente.");
    } else if (z->AssignmentMode == kModeSeat && l.SpotID.empty()) {
      v.Add(field(".spot_id"), "Le zone a posti assegnati richiedono la postazione.");
    } else if (z->AssignmentMode != kModeQuantity && l.Quantity > 1) {
      v.Add(field(".quantity"), "Quantità maggiore di 1 solo per le zone a quantità.");
    } else if (l.Quantity > kMaxLineQuantity) {
      v.Add(field(".quantity"), fmt::format("Al massimo {} per riga.", kMaxLineQuantity));
    }

    // An empty list of allowed zones means that the pack is sold in all of them.
    if (pk != nullptr && !pk->AllowedZoneIDs.empty() && !l.ZoneID.empty() && !contains(pk->AllowedZoneIDs, l.ZoneID)) {
      v.Add(field(".pack_id"), "Pack non disponibile in questa zona.");
    }

    for (std::size_t k = 0; k < in.Extras.size(); ++k) {
      checkExtra(v, fmt::format("{}.extras[{}]", p, k), in.Extras[k].ExtraID, in.Extras[k].Quantity);
    }
    out.push_back(std::move(l));
  }
  v.ThrowIfAny();
  return out;
}

// Extras of the whole booking are checked here, since resolve sees those on the lines alone. The
// second value returned maps the pricer's lines to the request's: quantities 2 and 1 give three
// priced lines with sources 0, 0, 1.
std::pair<pricingcfg::SimulateInput, std::vector<int>> simulateInput(const priceRequest& req) {
  // The catalog is dereferenced below, for the extras and for the spots, so a request without one
  // stops here.
  if (req.Catalog == nullptr) throw errors::Error("booking: price request without its catalog");
  configerr::ValidationError v;
  for (std::size_t k = 0; k < req.Extras.size(); ++k) {
    req.Catalog->checkExtra(v, fmt::format("extras[{}]", k), req.Extras[k].ExtraID, req.Extras[k].Quantity);
  }
  v.ThrowIfAny();
  auto [engine, sources] = PricingLines(req.Lines);
  pricingcfg::SimulateInput in;
  in.SeasonID = req.SeasonID;
  in.Channel = req.Channel;
  in.StartsOn = req.StartsOn;
  in.EndsOn = req.EndsOn;
  in.Slots = req.Slots;
  in.Formula = req.Formula;
  in.Lines = std::move(engine);
  for (const auto& x : req.Extras) in.Extras.push_back({x.ExtraID, x.Quantity});
  in.CustomerTags = req.CustomerTags;
  in.AgreementID = req.AgreementID;
  in.PromoCode = std::string(TrimSpace(req.PromoCode));
  in.HeldPromoCodeID = req.HeldPromoCodeID;
  // The catalog read them for this request already.
  for (const auto& [id, spot] : req.Catalog->spots) in.Spots.push_back(spot);
  return {std::move(in), std::move(sources)};
}

// Undoes the split into units: three units at 2000 that come from one request line add up to a
// total of 6000 for it. The request's own lines and extras are copied over, so the result can be
// turned into rows without the request.
priced splitQuote(const priceRequest& req, pricingcfg::SimulateResult res, const std::vector<int>& sources) {
  priced p;
  p.lines = req.Lines;
  p.extras = req.Extras;
  p.totals.assign(req.Lines.size(), 0);
  p.extraTotals.assign(req.Lines.size(), {});
  std::vector<bool> met(req.Lines.size(), false);
  const auto& breakdown = res.Breakdown;
  for (std::size_t j = 0; j < breakdown.Lines.size() && j < sources.size(); ++j) {
    auto i = static_cast<std::size_t>(sources[j]);
    // A source outside the request would write past the totals.
    if (i >= req.Lines.size()) continue;
    p.totals[i] += breakdown.Lines[j].Total;
    // buildRows pairs the extra totals with the line's extras by position, so they are taken from
    // the first unit alone; those of further units would be surplus entries.
    if (!met[i]) {
      met[i] = true;
      for (const auto& x : breakdown.Lines[j].Extras) p.extraTotals[i].push_back(x.Total);
    }
  }
  for (const auto& x : breakdown.Extras) p.bookingExtraTotals.push_back(x.Total);
  p.approval = res.ApprovalRequired;
  // A pack can add the need for approval but cannot take away the one the pricer asked for.
  for (const auto& l : req.Lines) {
    const auto* pk = req.Catalog == nullptr ? nullptr : req.Catalog->pack(l.PackID);
    if (pk != nullptr && pk->RequiresApproval) p.approval = true;
  }
  // Moved last, because breakdown refers into res until here.
  p.res = std::move(res);
  return p;
}

// Builds the rows in memory and saves nothing. The IDs are made here so that the extras can point
// to their lines before either is stored.
lineRows buildRows(std::string_view booking_id, const priced& p, const catalog& cat, Instant now) {
  auto extraRow = [&](std::optional<std::string> line_id, const ExtraInput& x, const std::vector<money::Cents>& totals,
                      std::size_t k) {
    store::BookingLineExtra e;
    e.ID = store::NewID();
    e.BookingID = std::string(booking_id);
    e.BookingLineID = std::move(line_id);
    e.ExtraID = x.ExtraID;
    e.Quantity = static_cast<int>(x.Quantity);
    // An extra without a matching total is stored with 0, and a negative total is raised to 0.
    e.Total = k < totals.size() ? std::max<money::Cents>(totals[k], 0) : 0;
    e.CreatedAt = e.UpdatedAt = now;
    return e;
  };
  lineRows rows;
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    const auto& l = p.lines[i];
    const auto* z = cat.zone(l.ZoneID);
    const auto* s = l.SpotID.empty() ? nullptr : cat.spot(l.SpotID);
    store::BookingLine r;
    r.ID = store::NewID();
    r.BookingID = std::string(booking_id);
    r.PackID = l.PackID;
    r.ZoneID = l.ZoneID;
    if (!l.SpotID.empty()) r.SpotID = l.SpotID;
    // A spot on the line wins over the zone's mode. Without one, a quantity zone has nothing to
    // assign, and any other line, also one whose zone is not in the catalog, waits for its spot.
    if (!l.SpotID.empty()) {
      r.AssignmentStatus = "assigned";
    } else if (z != nullptr && z->AssignmentMode == kModeQuantity) {
      r.AssignmentStatus = "not_applicable";
    } else {
      r.AssignmentStatus = "pending";
    }
    r.Quantity = static_cast<int>(std::max<std::int64_t>(l.Quantity, 1));
    // The spot's own price category goes before the zone's; an empty override counts as none.
    if (s != nullptr && s->PriceCategoryOverride && !s->PriceCategoryOverride->empty()) {
      r.PriceCategory = *s->PriceCategoryOverride;
    } else if (z != nullptr) {
      r.PriceCategory = z->PriceCategory;
    }
    r.LineTotal = i < p.totals.size() ? p.totals[i] : 0;
    // Keeps the order in which the lines were asked for.
    r.SortOrder = static_cast<int>(i);
    r.CreatedAt = r.UpdatedAt = now;
    // Static, so the reference below can bind to it without a copy and stays valid.
    static const std::vector<money::Cents> kNone;
    const auto& totals = i < p.extraTotals.size() ? p.extraTotals[i] : kNone;
    // Must come before the row is moved into the list, because it still reads the row's ID.
    for (std::size_t k = 0; k < l.Extras.size(); ++k) rows.extras.push_back(extraRow(r.ID, l.Extras[k], totals, k));
    rows.lines.push_back(std::move(r));
  }
  for (std::size_t k = 0; k < p.extras.size(); ++k) {
    rows.extras.push_back(extraRow(std::nullopt, p.extras[k], p.bookingExtraTotals, k));
  }
  return rows;
}

// Sums up, line by line, the components to be taken from stock: the pack's composition, the line's
// extras and, on the first line, the extras of the whole booking.
inventory::AllocateRequest allocRequest(const store::Booking& b, std::string_view kind,
                                        std::optional<Instant> expires, const std::vector<store::BookingLine>& lines,
                                        const catalog& cat, const std::vector<store::BookingLineExtra>& extras) {
  inventory::AllocateRequest req;
  req.BookingID = b.ID;
  req.Channel = b.Channel;
  req.StartsOn = b.StartsOn;
  req.EndsOn = b.EndsOn;
  req.Slots = b.Slots;
  req.Kind = std::string(kind);
  // An expiry given with any other kind is ignored.
  if (kind == inventory::KindHold) req.ExpiresAt = expires;
  if (b.AgreementID) req.AgreementID = *b.AgreementID;

  // Points into the caller's extras, which outlive this call; nothing of it goes into the result.
  std::map<std::string, std::vector<const store::BookingLineExtra*>, std::less<>> of_line;
  std::vector<const store::BookingLineExtra*> of_booking;
  for (const auto& x : extras) {
    if (x.BookingLineID) {
      of_line[*x.BookingLineID].push_back(&x);
    } else {
      of_booking.push_back(&x);
    }
  }
  auto addExtra = [&](std::map<std::string, std::int64_t>& comps, const store::BookingLineExtra& x) {
    const auto* e = cat.extra(x.ExtraID);
    // Extras without a component code, or not in the catalog, take no stock.
    if (e != nullptr && e->ComponentCode && !e->ComponentCode->empty()) comps[*e->ComponentCode] += x.Quantity;
  };
  for (std::size_t j = 0; j < lines.size(); ++j) {
    const auto& row = lines[j];
    inventory::LineRequest lr;
    lr.LineID = row.ID;
    lr.ZoneID = row.ZoneID;
    lr.SpotID = row.SpotID.value_or("");
    lr.Quantity = std::max(row.Quantity, 1);
    if (const auto* pk = cat.pack(row.PackID)) {
      // The composition is per unit: a count of 2 on a line of quantity 3 asks for 6.
      for (const auto& [code, count] : pk->Composition) lr.Components[code] += count * lr.Quantity;
    }
    if (auto it = of_line.find(row.ID); it != of_line.end()) {
      // An extra's quantity is added as it stands and is not multiplied by the line's.
      for (const auto* x : it->second) addExtra(lr.Components, *x);
    }
    // Components are asked for per line, so the booking's own extras ride on the first one; adding
    // them to others too would count them again.
    if (j == 0) {
      for (const auto* x : of_booking) addExtra(lr.Components, *x);
    }
    req.Lines.push_back(std::move(lr));
  }
  return req;
}

// The way back from buildRows, for rows that are to be handled as input again. Prices, status and
// row IDs are dropped, and an extra finds its line by the line's ID.
std::pair<std::vector<LineInput>, std::vector<ExtraInput>> linesToInput(
    const std::vector<store::BookingLine>& lines, const std::vector<store::BookingLineExtra>& extras) {
  std::map<std::string, std::vector<ExtraInput>, std::less<>> of_line;
  std::vector<ExtraInput> of_booking;
  for (const auto& x : extras) {
    ExtraInput in{x.ExtraID, x.Quantity};
    if (x.BookingLineID) {
      of_line[*x.BookingLineID].push_back(std::move(in));
    } else {
      of_booking.push_back(std::move(in));
    }
  }
  std::vector<LineInput> out;
  out.reserve(lines.size());
  for (const auto& r : lines) {
    LineInput l;
    l.PackID = r.PackID;
    l.ZoneID = r.ZoneID;
    l.SpotID = r.SpotID.value_or("");
    l.Quantity = r.Quantity;
    if (auto it = of_line.find(r.ID); it != of_line.end()) l.Extras = std::move(it->second);
    out.push_back(std::move(l));
  }
  return {std::move(out), std::move(of_booking)};
}

// Throws the collected errors when a line does not resolve. The request keeps a pointer to the
// catalog and not a copy, so cat must live until the pricing is done.
priceRequest createPriceRequest(const CreateInput& in, const catalog& cat, std::vector<std::string> customer_tags,
                                std::string agreement_id) {
  priceRequest req;
  req.StartsOn = in.StartsOn;
  req.EndsOn = in.EndsOn;
  req.Slots = in.Slots;
  req.Formula = in.Formula;
  req.Channel = in.Channel;
  req.SeasonID = in.SeasonID;
  req.Lines = cat.resolve(in.Lines, "lines");
  req.Extras = in.Extras;
  req.CustomerTags = std::move(customer_tags);
  req.AgreementID = std::move(agreement_id);
  req.PromoCode = in.PromoCode;
  req.Catalog = &cat;
  return req;
}

priced Service::price(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const priceRequest& req) const {
  auto [in, sources] = simulateInput(req);
  pricingcfg::SimulateResult res;
  try {
    res = deps_.Pricer->Quote(ctx, q, scope, in);
  } catch (...) {
    // The pricer names its own lines, one per unit: the client reads the lines it sent.
    RethrowOnPricedLines(std::current_exception(), sources);
  }
  return splitQuote(req, std::move(res), sources);
}

// The rows are turned into input just to tell loadCatalog which spots and zones to fetch, and that
// input is then dropped. resolve is not run, so a stored line whose pack is no longer active
// raises no error here.
storedLines Service::currentLines(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                  const store::Booking& b) const {
  storedLines out;
  out.lines = store::ListBookingLines(ctx, q, scope, {b.ID});
  out.extras = store::ListBookingLineExtras(ctx, q, scope, b.ID);
  auto [lines, extras] = linesToInput(out.lines, out.extras);
  out.cat = loadCatalog(ctx, q, scope, lines, extras);
  return out;
}

// For a credit the method passed in is ignored, and both Method and As become credit. For anything
// else the method goes on unchecked, so the payments have to refuse an unknown one.
RefundRequest refundRequest(std::string_view booking_id, const RefundPreview& preview, std::string_view reason,
                            bool weather, std::string_view refund_method) {
  RefundRequest r;
  r.BookingID = std::string(booking_id);
  r.Amount = preview.Amount;
  r.Reason = std::string(TrimSpace(reason));
  // Also covers a reason of nothing but spaces, as it was trimmed first.
  if (r.Reason.empty()) r.Reason = "cancellation";
  if (preview.As == SettlementCredit) {
    r.Method = r.As = std::string(SettlementCredit);
    r.CreditSource = weather ? "weather" : "cancellation";
  } else {
    r.Method = std::string(refund_method);
    r.As = std::string(SettlementRefund);
  }
  return r;
}

}  // namespace velmora::booking
