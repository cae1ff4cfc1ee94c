/*
 * Produces a booking's downloadable files: a calendar entry, or a QR image as PNG or SVG. A
 * checkout session token and a manage link are two ways in. Each resolves its own token to a
 * booking first, then both meet in document(), which checks the status before the format.
 */
#include "domain/checkout/service.h"

namespace velmora::checkout {

checkout::Document Service::document(const Context& ctx, const PublicEstablishment& pe, const booking::Detail& b,
                                     std::string_view format, std::string_view manage_url) const {
  const auto& st = b.Booking.Status;
  // Other statuses get the not-found error, even when the format is also unsupported.
  if (st != "confirmed" && st != "checked_in" && st != "completed") throw ErrDocumentNotFound;
  const std::string name = "prenotazione-" + b.Booking.Code;
  if (format == "ics") {
    return {"text/calendar; charset=utf-8", name + ".ics",
            deps_.Notifier->ICS(ctx, *deps_.DB, pe.Scope, b.Booking.ID, manage_url)};
  }
  if (format == "qr_png" || format == "qr_svg") {
    // The same word picks the image type and the file extension: "qr_svg" asks for "svg" and names
    // the file prenotazione-<code>.svg.
    const std::string_view kind = format == "qr_png" ? "png" : "svg";
    auto img = deps_.Notifier->QR(std::string(kQRPrefix) + b.Booking.Code, kind);
    return {std::move(img.ContentType), name + "." + std::string(kind), std::move(img.Body)};
  }
  throw configerr::ValidationError(std::vector<configerr::FieldError>{{"format", "Formato non supportato."}});
}

checkout::Document Service::Document(const Context& ctx, std::string_view slug, std::string_view booking_id,
                                     std::string_view token, std::string_view format) const {
  const auto [pe, row] = session(ctx, slug, booking_id, token);
  // A session has no manage link to offer, so the calendar entry gets an empty URL.
  return document(ctx, pe, deps_.Bookings->DetailIn(ctx, *deps_.DB, pe.Scope, row.BookingID), format, "");
}

checkout::Document Service::ManageDocument(const Context& ctx, std::string_view slug, std::string_view token,
                                           std::string_view kind) const {
  ManageLink l = link(ctx, slug, token);
  // Built from the token that link() has just accepted. Only the "ics" branch of document() uses
  // it.
  const std::string url = deps_.BaseURL + "/b/" + l.Establishment.Establishment.Slug + "/m/" + std::string(token);
  return document(ctx, l.Establishment, l.Booking, kind, url);
}

}  // namespace velmora::checkout
