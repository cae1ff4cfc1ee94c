// The map document's field rules and the kit's illustration lists.
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/beachmap/service.h"

namespace velmora::beachmap {

using configerr::ValidationError;

namespace {

// Sorted finds names here by binary search, so the list must stay in ascending byte order: '_'
// comes after digits and before lowercase letters, and a name comes before a longer one that
// begins with it, as gazebo before gazebo_lettini. A misplaced name could be refused although it
// is listed. The array size must match the number of names, because spare places would become
// empty strings at the end and break the order.
constexpr std::array<std::string_view, 27> kSpotAssets{
    "amaca", "cabana", "daybed", "gazebo", "gazebo_lettini", "gazebo_matrimoniale", "lettino",
    "lettino_matrimoniale", "lettino_orizzontale", "ombrellone_1_lettini", "ombrellone_2_lettini",
    "ombrellone_2_sdraio", "ombrellone_2_sedie", "ombrellone_3_lettini", "ombrellone_4_lettini",
    "ombrellone_chiuso", "ombrellone_corallo", "ombrellone_navy", "ombrellone_paglia", "ombrellone_quadrato",
    "ombrellone_sabbia", "ombrellone_salvia", "ombrellone_tavolino", "pouf", "sdraio", "sedia_regista",
    "tenda_righe"};

// Needs the same byte order as kSpotAssets. IsKitAsset searches both lists, while a spot is
// checked against kSpotAssets alone: palma suits a decoration but not a spot, and lettino suits
// both.
constexpr std::array<std::string_view, 80> kDecorationAssets{
    "albero", "area_cani", "area_giochi", "area_massaggi", "area_yoga", "bandiera", "bandiera_mare", "bar",
    "beach_soccer", "beach_tennis", "beach_volley", "biciclette", "boa", "cabina", "cabina_accessibile",
    "cabina_spogliatoio", "cabine_multiple", "cassa", "cestino", "check_in", "confine", "confine_tratteggiato",
    "corridoio_lancio", "dae", "deposito", "doccia", "doccia_doppia", "duna", "fioriera", "fioriera_lunga",
    "fioriera_rotonda", "fontanella", "gommone_salvataggio", "gradini", "illuminazione", "ingresso", "kayak",
    "lavapiedi", "linea_costa", "mare", "non_disponibile", "palma", "palma_piccola", "panchina", "parcheggio",
    "passerella_angolo", "passerella_croce", "passerella_curva", "passerella_ingresso", "passerella_orizzontale",
    "passerella_t", "passerella_terminale", "passerella_verticale", "pattino_salvataggio", "pedalo",
    "pedana_legno", "pergola", "piscina", "pontile", "primo_soccorso", "punto_mappa", "rampa_accessibile",
    "reception", "ristorante", "rosa_venti", "sabbia", "salvagente", "salvagente_palo", "scoglio", "sedia_job",
    "staccionata", "sup", "tavolo_2_sedie", "tavolo_4_sedie", "tavolo_6_sedie", "torretta_bagnino", "wc",
    "wc_accessibile", "zona_non_disponibile", "zona_prenotabile"};

// OneOf scans this list and the two kind lists from the front, so their order is free. Matching is
// exact, case included.
constexpr std::array<std::string_view, 4> kSeaSides{"top", "bottom", "left", "right"};
constexpr std::array<std::string_view, 9> kSpotKinds{"umbrella", "gazebo", "tent",   "palm",   "custom",
                                                     "sunbed",   "daybed", "cabana", "hammock"};
constexpr std::array<std::string_view, 8> kDecorationKinds{"walkway",     "shower", "lifeguard", "bar",
                                                           "entrance",    "cabin_block", "text", "custom"};

// The message in ValidateMapInput spells this number out, so the two have to change together.
constexpr int kSizeMax = 100000;
// Counted in bytes, unlike the label and attribute limits, which count code points.
constexpr std::size_t kURLMax = 2048;
// Exceeding this or kDecorationsMax ends ValidateDocument early, before the entries are normalized
// or checked one by one.
constexpr std::size_t kSpotsMax = 5000;
constexpr std::size_t kDecorationsMax = 2000;
constexpr std::size_t kLabelMax = 16;
constexpr std::size_t kRowLabelMax = 8;
constexpr std::size_t kAttributesMax = 32;
constexpr std::size_t kAttributeMax = 32;

// The caller must pass an ascending list; nothing here tests that. An empty id is not found in
// either asset list, so places where the illustration is optional test for empty first.
template <std::size_t N>
bool Sorted(const std::array<std::string_view, N>& list, std::string_view id) {
  return std::ranges::binary_search(list, id);
}

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::ranges::find(list, v) != list.end();
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "Fila è" takes 7 bytes and
// gives 6. A letter followed by a combining accent counts as two.
std::size_t CodePoints(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

// False for NaN and both infinities. The range checks below need it because comparisons with NaN
// are false: x < 0 || x > m.Width alone would let NaN pass.
bool Finite(double d) { return std::isfinite(d); }

// http(s), any case, or a path on this server. "//host" and "/\host" are addresses elsewhere
// that browsers follow, so a path must start with exactly one slash.
bool AcceptableURL(std::string_view url) {
  // The url must not be empty, since front() reads a character regardless; ValidateBackground
  // tests that first. The size test accepts "/" alone and keeps url[1] in range.
  if (url.front() == '/') return url.size() == 1 || (url[1] != '/' && url[1] != '\\');
  auto colon = url.find(':');
  // Without a colon there is no scheme, so a relative path such as img/a.png is refused.
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  // The unsigned char parameter matters: passing a negative char value to tolower is undefined
  // behaviour.
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return false;
  // Compared as unsigned, the bytes of non-ASCII letters lie above the space and pass. As signed
  // chars they would be negative and refused.
  return std::ranges::none_of(url, [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// The type decides which source is required, and the other source is not looked at. The placement
// numbers further down are checked whatever the type, even an unknown one. b is the path prefix
// for the errors, such as map.background.
void ValidateBackground(ValidationError& errs, const std::string& b, const Background& bg) {
  if (bg.Type == "image") {
    if (bg.URL.empty()) {
      errs.Add(b + ".url", "Obbligatorio per uno sfondo immagine.");
    } else if (bg.URL.size() > kURLMax) {
      errs.Add(b + ".url", "URL troppo lungo.");
    } else if (!AcceptableURL(bg.URL)) {
      errs.Add(b + ".url", "Usa un URL http(s) o un percorso che inizia con /.");
    }
  } else if (bg.Type == "geojson") {
    // An empty object counts as missing. The null test has to come first because the later ones
    // dereference GeoJSON.
    if (!bg.GeoJSON || !bg.GeoJSON->is_object() || bg.GeoJSON->empty())
      errs.Add(b + ".geojson", "Obbligatorio per uno sfondo GeoJSON.");
  } else {
    errs.Add(b + ".type", "Valore non valido (image, geojson).");
  }
  // Scale and the numbers after it are optional: an absent one gives no error, while a present one
  // must be finite.
  if (bg.Scale && (!Finite(*bg.Scale) || *bg.Scale <= 0)) errs.Add(b + ".scale", "Deve essere maggiore di zero.");
  if (bg.Rotation && !Finite(*bg.Rotation)) errs.Add(b + ".rotation", "Numero non valido.");
  if (bg.OffsetX && !Finite(*bg.OffsetX)) errs.Add(b + ".offset_x", "Numero non valido.");
  if (bg.OffsetY && !Finite(*bg.OffsetY)) errs.Add(b + ".offset_y", "Numero non valido.");
  if (bg.Opacity && (!Finite(*bg.Opacity) || *bg.Opacity < 0 || *bg.Opacity > 1))
    errs.Add(b + ".opacity", "Deve essere tra 0 e 1.");
}

// Both edges belong to the map: with a width of 1000, x = 0 and x = 1000 pass and 1000.5 does not.
// Rotation only has to be finite here, as NormalizeRotation is what brings it into one turn.
void ValidatePosition(ValidationError& errs, const std::string& p, double x, double y, double rotation,
                      const MapInput& m) {
  if (!Finite(x) || x < 0 || x > m.Width) errs.Add(p + ".x", "Fuori dai limiti della mappa.");
  if (!Finite(y) || y < 0 || y > m.Height) errs.Add(p + ".y", "Fuori dai limiti della mappa.");
  if (!Finite(rotation)) errs.Add(p + ".rotation", "Numero non valido.");
}

void ValidateShape(ValidationError& errs, const std::string& s, const store::Shape& shape, const MapInput& m) {
  // Both dimensions are measured against the longer side of the map. On a map of 1000 by 600, an H
  // of 900 passes and 1001 does not.
  const double most = std::max(m.Width, m.Height);
  if (shape.Type != "circle" && shape.Type != "rect") errs.Add(s + ".type", "Valore non valido (circle, rect).");
  constexpr std::string_view size = "Deve essere maggiore di zero e non superare la mappa.";
  if (!Finite(shape.W) || shape.W <= 0 || shape.W > most) errs.Add(s + ".w", std::string(size));
  if (!Finite(shape.H) || shape.H <= 0 || shape.H > most) errs.Add(s + ".h", std::string(size));
}

// The two tests are independent, so a bad code with a negative count adds two errors under the
// same path. Zero is accepted.
void ValidateQuantities(ValidationError& errs, const std::string& q, const std::map<std::string, std::int64_t>& v) {
  for (const auto& [code, n] : v) {
    if (!MatchesCode(code)) errs.Add(q + "." + code, "Codice componente non valido.");
    if (n < 0) errs.Add(q + "." + code, "Deve essere un intero non negativo.");
  }
}

// Rewrites the spot in place and has to run before the checks, so that length limits and the
// duplicate label test see trimmed text and the caller of ValidateDocument keeps the cleaned
// values.
void NormalizeSpot(SpotInput& s) {
  s.Label = std::string(TrimSpace(s.Label));
  s.RowLabel = std::string(TrimSpace(s.RowLabel));
  s.Asset = std::string(TrimSpace(s.Asset));
  s.Rotation = NormalizeRotation(s.Rotation);
  // A blank override becomes no override. One with text is left as sent, surrounding spaces
  // included, for MatchesCode to judge.
  if (s.PriceCategoryOverride && TrimSpace(*s.PriceCategoryOverride).empty()) s.PriceCategoryOverride.reset();
  // Drops blanks and repeats after trimming and keeps the order of first appearance: {" vista",
  // "", "vista", "ombra"} becomes {"vista", "ombra"}.
  std::vector<std::string> kept;
  for (const auto& a : s.Attributes) {
    std::string t(TrimSpace(a));
    if (!t.empty() && std::ranges::find(kept, t) == kept.end()) kept.push_back(std::move(t));
  }
  s.Attributes = std::move(kept);
}

}  // namespace

// Reads the spot as it stands and trims nothing, so a label made of spaces would count as present.
// ValidateDocument runs NormalizeSpot first for this reason.
void ValidateSpotFields(ValidationError& errs, const std::string& p, const SpotInput& s, const MapInput& m) {
  if (s.Label.empty() || CodePoints(s.Label) > kLabelMax)
    errs.Add(p + ".label", fmt::format("Obbligatoria, massimo {} caratteri.", kLabelMax));
  else if (HasControlChars(s.Label))
    errs.Add(p + ".label", kControlCharsMessage);
  if (CodePoints(s.RowLabel) > kRowLabelMax)
    errs.Add(p + ".row_label", fmt::format("Massimo {} caratteri.", kRowLabelMax));
  else if (HasControlChars(s.RowLabel))
    errs.Add(p + ".row_label", kControlCharsMessage);
  if (s.Number < 0) errs.Add(p + ".number", "Deve essere un intero non negativo.");
  if (!OneOf(kSpotKinds, s.Kind)) errs.Add(p + ".kind", "Tipo di postazione non valido.");
  // The illustration is optional; an empty one skips the lookup.
  if (!s.Asset.empty() && !Sorted(kSpotAssets, s.Asset))
    errs.Add(p + ".asset", "Illustrazione non valida per una postazione prenotabile.");
  if (s.ZoneID.empty()) errs.Add(p + ".zone_id", "Obbligatoria.");
  ValidatePosition(errs, p, s.X, s.Y, s.Rotation, m);
  ValidateShape(errs, p + ".shape", s.Shape, m);
  ValidateQuantities(errs, p + ".capacity", s.Capacity);
  ValidateQuantities(errs, p + ".max_extra", s.MaxExtra);
  if (s.PriceCategoryOverride && !MatchesCode(*s.PriceCategoryOverride))
    errs.Add(p + ".price_category_override", "Formato non valido (minuscole, cifre, - e _).");
  if (s.Attributes.size() > kAttributesMax) {
    errs.Add(p + ".attributes", fmt::format("Massimo {} attributi.", kAttributesMax));
  }
  // Runs even when the list is over its limit. The index k refers to the list after NormalizeSpot,
  // so it can be lower than the position that was sent if blanks or repeats were dropped before
  // it.
  for (std::size_t k = 0; k < s.Attributes.size(); ++k)
    if (CodePoints(s.Attributes[k]) > kAttributeMax)
      errs.Add(fmt::format("{}.attributes[{}]", p, k), fmt::format("Massimo {} caratteri.", kAttributeMax));
    else if (HasControlChars(s.Attributes[k]))
      errs.Add(fmt::format("{}.attributes[{}]", p, k), kControlCharsMessage);
}

namespace {

void ValidateDecoration(ValidationError& errs, const std::string& p, const DecorationInput& d, const MapInput& m) {
  if (!OneOf(kDecorationKinds, d.Kind)) errs.Add(p + ".kind", "Tipo di elemento non valido.");
  // The chain reports at most one error about the illustration and its variant: the variant is
  // looked at only once the asset has passed.
  if (d.Kind == "text" && !d.Asset.empty()) {
    errs.Add(p + ".asset", "Un testo non ha un'illustrazione.");
  } else if (!d.Asset.empty() && !IsKitAsset(d.Asset)) {
    errs.Add(p + ".asset", "Illustrazione non valida.");
  } else if (!d.Variant.empty()) {
    static constexpr std::array<std::string_view, 3> kFlag{"green", "yellow", "red"};
    // Only bandiera_mare has variants. A variant without any asset also ends up here and is
    // refused.
    if (d.Asset != "bandiera_mare" || !OneOf(kFlag, d.Variant))
      errs.Add(p + ".variant", "Variante non disponibile per questa illustrazione.");
  }
  ValidatePosition(errs, p, d.X, d.Y, d.Rotation, m);
  ValidateShape(errs, p + ".shape", d.Shape, m);
  ValidateI18n(errs, p + ".label", d.Label, false);
}

}  // namespace

bool IsKitAsset(std::string_view id) { return Sorted(kSpotAssets, id) || Sorted(kDecorationAssets, id); }

// Brings an angle into [0, 360): 450 gives 90 and -90 gives 270. NaN and infinities come back
// unchanged so that the later finite check can report them.
double NormalizeRotation(double degrees) {
  if (!Finite(degrees)) return degrees;
  double r = std::fmod(degrees, 360.0);
  // fmod keeps the sign of its first argument, so -450 leaves -90 and needs one more turn to
  // become 270.
  if (r < 0) r += 360.0;
  // A tiny negative remainder such as -1e-20 rounds to exactly 360.0 after the addition, which
  // would fall outside the range. The test also turns -0.0 into plain 0.
  if (r == 0 || r == 360.0) return 0;
  return r;
}

// q is put directly before the field names, so it has to bring its own dot, as "map." does.
void ValidateMapInput(ValidationError& errs, const std::string& q, const MapInput& in) {
  ValidateI18n(errs, q + "name", in.Name, true);
  constexpr std::string_view size = "Deve essere tra 1 e 100000.";
  if (in.Width < 1 || in.Width > kSizeMax) errs.Add(q + "width", std::string(size));
  if (in.Height < 1 || in.Height > kSizeMax) errs.Add(q + "height", std::string(size));
  // The upper bound applies only when both sides are at least 1; otherwise a zero width would also
  // raise an error on the grid. On 800 by 600 the largest grid is 600.
  if (in.GridSize < 1 || (in.Width >= 1 && in.Height >= 1 && in.GridSize > std::min(in.Width, in.Height)))
    errs.Add(q + "grid_size", "Deve essere almeno 1 e non superare le dimensioni della mappa.");
  if (!OneOf(kSeaSides, in.SeaSide)) errs.Add(q + "sea_side", "Valore non valido (top, bottom, left, right).");
  if (in.Background) ValidateBackground(errs, q + "background", *in.Background);
}

// Normalizes and checks the whole document, collecting errors instead of stopping at the first. It
// changes its argument. Only too many spots or decorations cut it short, with the map errors found
// so far still included.
ValidationError ValidateDocument(SaveInput& in) {
  ValidationError errs;
  ValidateMapInput(errs, "map.", in.Map);
  if (in.Spots.size() > kSpotsMax) {
    errs.Add("spots", fmt::format("Massimo {} postazioni per mappa.", kSpotsMax));
    return errs;
  }
  if (in.Decorations.size() > kDecorationsMax) {
    errs.Add("decorations", fmt::format("Massimo {} elementi decorativi per mappa.", kDecorationsMax));
    return errs;
  }
  // Maps each label to the index of the first spot that has it, so a repeat can name that spot.
  std::unordered_map<std::string, std::size_t> labels;
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < in.Spots.size(); ++i) {
    auto& s = in.Spots[i];
    NormalizeSpot(s);
    auto p = fmt::format("spots[{}]", i);
    ValidateSpotFields(errs, p, s, in.Map);
    // Empty labels are already reported as missing and are kept out, or they would also be
    // reported as repeats of each other.
    if (!s.Label.empty()) {
      // try_emplace leaves an existing entry alone. If spots 0, 2 and 5 share a label, both 2 and
      // 5 point to spots[0].
      auto [it, fresh] = labels.try_emplace(s.Label, i);
      if (!fresh) errs.Add(p + ".label", fmt::format("Etichetta già usata da spots[{}].", it->second));
    }
    // An empty ID is not compared, so several entries may come without one.
    if (!s.ID.empty() && !ids.insert(s.ID).second) errs.Add(p + ".id", "Postazione ripetuta nel documento.");
  }
  // Decorations start from an empty set: IDs must be unique among spots and among decorations, but
  // not across the two.
  ids.clear();
  for (std::size_t i = 0; i < in.Decorations.size(); ++i) {
    auto& d = in.Decorations[i];
    // As with spots, cleaning comes before checking, so ValidateDecoration sees the trimmed asset
    // and variant.
    d.Rotation = NormalizeRotation(d.Rotation);
    d.Label = CleanI18n(d.Label);
    d.Asset = std::string(TrimSpace(d.Asset));
    d.Variant = std::string(TrimSpace(d.Variant));
    auto p = fmt::format("decorations[{}]", i);
    ValidateDecoration(errs, p, d, in.Map);
    if (!d.ID.empty() && !ids.insert(d.ID).second) errs.Add(p + ".id", "Elemento ripetuto nel documento.");
  }
  return errs;
}

}  // namespace velmora::beachmap
