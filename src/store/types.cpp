#include "store/types.h"

#include "core/uuid.h"

namespace velmora::store {
namespace {

void PutIf(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

std::string GetString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void to_json(nlohmann::json& j, const Address& a) {
  j = nlohmann::json::object();
  PutIf(j, "street", a.Street);
  PutIf(j, "city", a.City);
  PutIf(j, "province", a.Province);
  PutIf(j, "postal_code", a.PostalCode);
  PutIf(j, "country", a.Country);
}

void from_json(const nlohmann::json& j, Address& a) {
  a.Street = GetString(j, "street");
  a.City = GetString(j, "city");
  a.Province = GetString(j, "province");
  a.PostalCode = GetString(j, "postal_code");
  a.Country = GetString(j, "country");
}

void to_json(nlohmann::json& j, const Geo& g) { j = nlohmann::json{{"lat", g.Lat}, {"lon", g.Lon}}; }

void from_json(const nlohmann::json& j, Geo& g) {
  g.Lat = j.value("lat", 0.0);
  g.Lon = j.value("lon", 0.0);
}

void to_json(nlohmann::json& j, const Theme& t) {
  j = nlohmann::json::object();
  PutIf(j, "logo_url", t.LogoURL);
  PutIf(j, "primary_color", t.PrimaryColor);
  PutIf(j, "accent_color", t.AccentColor);
  PutIf(j, "font_family", t.FontFamily);
  PutIf(j, "radius", t.Radius);
  if (t.ShowPricesOnMap) j["show_prices_on_map"] = *t.ShowPricesOnMap;
  if (t.HideHeaderInEmbed) j["hide_header_in_embed"] = *t.HideHeaderInEmbed;
  PutIf(j, "map_kit", t.MapKit);
  if (!t.CustomTexts.empty()) j["custom_texts"] = t.CustomTexts;
}

void from_json(const nlohmann::json& j, Theme& t) {
  t = Theme{};
  t.LogoURL = GetString(j, "logo_url");
  t.PrimaryColor = GetString(j, "primary_color");
  t.AccentColor = GetString(j, "accent_color");
  t.FontFamily = GetString(j, "font_family");
  t.Radius = GetString(j, "radius");
  if (auto it = j.find("show_prices_on_map"); it != j.end() && it->is_boolean()) t.ShowPricesOnMap = it->get<bool>();
  if (auto it = j.find("hide_header_in_embed"); it != j.end() && it->is_boolean()) {
    t.HideHeaderInEmbed = it->get<bool>();
  }
  t.MapKit = GetString(j, "map_kit");
  if (auto it = j.find("custom_texts"); it != j.end() && it->is_object()) {
    t.CustomTexts = it->get<std::map<std::string, std::map<std::string, std::string>>>();
  }
}

bool PlausibleID(std::string_view id) {
  // Lower case only: ids are written lower-case, and PostgreSQL would otherwise match what
  // SQLite's text comparison does not.
  return IsUUID(id) && id.find_first_of("ABCDEF") == std::string_view::npos;
}

std::string Placeholders(std::size_t first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "$" + std::to_string(first + i);
  }
  return out;
}

}  // namespace velmora::store
