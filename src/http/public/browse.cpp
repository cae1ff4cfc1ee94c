// The public site's browsing: calendar, map, availability, catalog and agreement pages.
#include <nlohmann/json.hpp>

#include "domain/beachmap/service.h"
#include "domain/checkout/service.h"
#include "http/public/handlers.h"

namespace velmora::http::public_site {

namespace {

// Slots left out become an empty string, and slots given in lower case reach the service in
// capitals, so "pm" is looked up as "PM".
std::string upper(const std::optional<api::Slots>& s) { return s ? ToUpperASCII(s->Value()) : std::string(); }
std::string text(const std::optional<std::string>& s) { return s.value_or(""); }

// The handlers here call this only once the service has answered, so a request the service refuses
// by throwing never gets a public caching header.
void setCache(ResponseWriter& w, std::string_view value) { w.Header().Set("Cache-Control", std::string(value)); }

// The braces fill the API struct by position: H, then the type, then W. Keep that order in step
// with the struct's fields.
api::Shape shapeToAPI(const store::Shape& s) { return api::Shape{s.H, api::ShapeType(s.Type), s.W}; }

// Copies field by field, so something added to the stored map, spot or decoration stays off the
// public page until a line here copies it.
api::PublicMapDocument mapToAPI(const checkout::MapView& v) {
  api::PublicMapDocument out;
  const auto& m = v.Map;
  out.map.id = m.ID;
  out.map.name = m.Name;
  out.map.width = m.Width;
  out.map.height = m.Height;
  out.map.grid_size = m.GridSize;
  out.map.sea_side = api::SeaSide(m.SeaSide);
  out.map.version = m.Version;
  // A background that does not read is left out.
  if (auto bg = beachmap::ParseBackground(m.Background)) {
    // The background is read into a local and moved into the document only when the whole read
    // succeeds, so a failure halfway leaves the field unset instead of half filled.
    try {
      api::MapBackground b;
      api::ReadJSON(nlohmann::json(*bg), b);
      out.map.background = std::move(b);
    } catch (const std::exception&) {
      // left out, as said above
    }
  }
  for (const auto& s : v.Spots) {
    api::PublicSpot p;
    p.id = s.ID;
    p.zone_id = s.ZoneID;
    p.label = s.Label;
    p.row_label = s.RowLabel;
    p.kind = api::SpotKind(s.Kind);
    p.x = s.X;
    p.y = s.Y;
    p.rotation = s.Rotation;
    p.shape = shapeToAPI(s.Shape);
    // An asset that is set but empty counts as no asset. Decorations below treat their asset,
    // variant and label the same way.
    if (s.Asset && !s.Asset->empty()) p.asset = s.Asset;
    // Categories are keyed by spot ID. A spot missing from the table is still listed, with an
    // empty category.
    const auto c = v.PriceCategory.find(s.ID);
    p.price_category = c == v.PriceCategory.end() ? "" : c->second;
    out.spots.push_back(std::move(p));
  }
  for (const auto& d : v.Decorations) {
    api::Decoration x;
    x.id = d.ID;
    x.map_id = d.MapID;
    x.kind = api::DecorationKind(d.Kind);
    x.x = d.X;
    x.y = d.Y;
    x.rotation = d.Rotation;
    x.shape = shapeToAPI(d.Shape);
    if (d.Asset && !d.Asset->empty()) x.asset = d.Asset;
    if (d.Variant && !d.Variant->empty()) x.variant = d.Variant;
    if (d.Label && !d.Label->empty()) x.label = d.Label;
    out.decorations.push_back(std::move(x));
  }
  return out;
}

}  // namespace

void Handlers::GetPublicCalendar(ResponseWriter& w, Request& r, std::string slug, api::GetPublicCalendarParams p) {
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    const auto c = Checkout->Calendar(r.ctx, slug, {p.Month, upper(p.Slots), text(p.ZoneId)});
    api::PublicCalendar out;
    out.month = c.Month;
    for (const auto& d : c.Days) {
      // A day outside any rate period has an empty code, which NonEmpty turns into an absent
      // field.
      out.days.push_back({d.Date, admin::NonEmpty(d.RatePeriodCode), api::PublicCalendarDayStatus(d.Status)});
    }
    // No list and an empty list differ: without one the field stays unset, while an empty one is
    // set and holds nothing, because the emplace comes before the loop.
    if (c.RatePeriods) {
      out.rate_periods.emplace();
      for (const auto& rp : *c.RatePeriods) {
        out.rate_periods->push_back({rp.Code, admin::NonEmpty(rp.Color), rp.EndsOn, rp.Name, rp.StartsOn});
      }
    }
    setCache(w, kBrowseCacheControl);
    writeJSON(w, 200, out);
  });
}

void Handlers::GetPublicMap(ResponseWriter& w, Request& r, std::string slug, std::string mapId,
                            api::GetPublicMapParams p) {
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    const auto doc = mapToAPI(Checkout->Map(r.ctx, slug, mapId));
    // The caching policy goes in with the document because an If-None-Match that still fits is
    // answered with 304 and no body, and that answer carries the same Cache-Control.
    writeTagged(w, r, Log.get(), p.IfNoneMatch, kMapCacheControl, "", doc);
  });
}

void Handlers::GetPublicAvailability(ResponseWriter& w, Request& r, std::string slug,
                                     api::GetPublicAvailabilityParams p) {
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    // Slots are required here, unlike in the calendar and the catalog, so they are read without a
    // check. A missing formula or zone goes in as an empty string.
    checkout::AvailabilityQuery q{p.From, p.To, ToUpperASCII(p.Slots.Value()),
                                  p.Formula ? p.Formula->Value() : "", text(p.ZoneId)};
    const auto a = Checkout->Availability(r.ctx, slug, std::move(q));
    api::PublicAvailability out;
    // These four come from the query the service hands back, not from the request, so the visitor
    // sees the values really used: a request without a formula can come back with "day".
    out.from = a.Query.From;
    out.to = a.Query.To;
    out.slots = api::Slots(a.Query.Slots);
    out.formula = api::Formula(a.Query.Formula);
    out.closed_dates = a.ClosedDates;
    for (const auto& z : a.Zones) {
      api::PublicZoneAvailability zo;
      zo.zone_id = z.ZoneID;
      zo.assignment_mode = api::AssignmentMode(z.Mode);
      zo.available = static_cast<int>(z.Available);
      zo.indicator = api::AvailabilityIndicator(z.Indicator);
      zo.pool_id = admin::NonEmpty(z.PoolID);
      zo.from_price = z.FromPrice;
      // Only zones sold by seat list their spots. For other modes the field stays unset, and the
      // visitor gets just the count and the indicator.
      if (z.Mode == "seat") {
        zo.spots.emplace();
        for (const auto& s : z.Spots) zo.spots->push_back({s.Available, s.PriceCategory, s.SpotID});
      }
      out.zones.push_back(std::move(zo));
    }
    for (const auto& l : a.PriceLegend) {
      // Filled by position, with an empty label turned into an absent one.
      out.price_legend.push_back(
          {l.FromPrice, l.Label.empty() ? std::nullopt : std::optional(l.Label), l.PriceCategory, l.Tone});
    }
    // Availability has its own policy, "no-cache": a stored copy must be checked again before
    // reuse, whereas the calendar and catalog may be reused for 30 seconds.
    setCache(w, kAvailabilityCacheControl);
    writeJSON(w, 200, out);
  });
}

void Handlers::GetPublicCatalog(ResponseWriter& w, Request& r, std::string slug, api::GetPublicCatalogParams p) {
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    // Every filter may be left out. Missing slots, formula, zone and spot all reach the service as
    // empty strings.
    checkout::CatalogQuery q{p.From, p.To, upper(p.Slots), p.Formula ? p.Formula->Value() : "", text(p.ZoneId),
                             text(p.SpotId)};
    const auto c = Checkout->Catalog(r.ctx, slug, q);
    api::PublicCatalog out;
    for (const auto& v : c.Packs) {
      const auto& k = v.Pack;
      api::PublicPack pk;
      pk.id = k.ID;
      pk.code = k.Code;
      pk.name = k.Name;
      pk.description = k.Description;
      pk.image = k.Image;
      pk.allowed_formulas = admin::Enums<api::Formula>(k.AllowedFormulas);
      pk.max_per_booking = k.MaxPerBooking;
      pk.requires_approval = k.RequiresApproval;
      pk.from_price = v.FromPrice;
      for (const auto& cv : v.Components) {
        // Filled by position: code, icon, name, quantity. A component without an icon leaves that
        // field out.
        pk.components.push_back({cv.Code, admin::NonEmpty(cv.Icon), cv.Name, static_cast<int>(cv.Quantity)});
      }
      out.packs.push_back(std::move(pk));
    }
    for (const auto& v : c.Extras) {
      const auto& x = v.Extra;
      api::PublicExtra ex;
      ex.id = x.ID;
      ex.code = x.Code;
      ex.name = x.Name;
      ex.description = x.Description;
      ex.attach_to = api::ExtraAttachTo(x.AttachTo);
      ex.max_quantity = x.MaxQuantity;
      ex.pricing_unit = api::PricingUnit(x.PricingUnit);
      ex.allowed_pack_ids = admin::UnlessEmpty(x.AllowedPackIDs);
      ex.unit_price = v.UnitPrice;
      out.extras.push_back(std::move(ex));
    }
    setCache(w, kBrowseCacheControl);
    writeJSON(w, 200, out);
  });
}

void Handlers::GetPublicAgreement(ResponseWriter& w, Request& r, std::string slug, std::string agreementCode) {
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    // Only the result of PublicOf is read below, so what it leaves out of the agreement cannot
    // reach the page.
    const auto v = agreements::PublicOf(Checkout->GetAgreement(r.ctx, slug, agreementCode));
    api::PublicAgreement out;
    // When the public view has no code, the answer repeats the one from the address, so the field
    // is filled either way.
    out.code = v.Code.empty() ? agreementCode : v.Code;
    out.name = v.Name;
    out.partner_name = admin::NonEmpty(v.PartnerName);
    out.requirement = admin::NonEmpty(v.Requirement);
    out.summary = admin::NonEmpty(v.Summary);
    out.valid_from = v.ValidFrom;
    out.valid_to = v.ValidTo;
    setCache(w, "no-store");
    writeJSON(w, 200, out);
  });
}

}  // namespace velmora::http::public_site
