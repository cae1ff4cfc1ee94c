// The built-in templates, fixed in the program and built once.
#include <array>

#include "domain/setup/internal.h"
#include "domain/setup/service.h"

namespace velmora::setup {
namespace {

// Takes the four languages in the fixed order Italian, English, German, French. All four
// parameters are plain strings, so two swapped arguments still compile and only show up as text in
// the wrong language.
I18nText T(std::string it, std::string en, std::string de, std::string fr) {
  return {{"it", std::move(it)}, {"en", std::move(en)}, {"de", std::move(de)}, {"fr", std::move(fr)}};
}

// The code string is the link to the rest of a template: packs, extras and quantity zones name a
// component by repeating "umbrella", and nothing in Build checks that the two spellings agree.
ComponentSpec Umbrella() { return {"umbrella", T("Ombrellone", "Beach umbrella", "Sonnenschirm", "Parasol"), {}}; }
ComponentSpec Sunbed() { return {"sunbed", T("Lettino", "Sunbed", "Sonnenliege", "Transat"), {}}; }
ComponentSpec Deckchair() { return {"deckchair", T("Sdraio", "Deckchair", "Liegestuhl", "Chaise longue"), {}}; }
// Unlike the umbrella, sunbed and deckchair, this component brings a PoolSpec of 10. The component
// text is singular and the pool text plural, while both share the code "cabin".
ComponentSpec Cabin() {
  return {"cabin", T("Cabina", "Changing cabin", "Umkleidekabine", "Cabine"),
          PoolSpec{"cabin", T("Cabine", "Changing cabins", "Umkleidekabinen", "Cabines"), 10}};
}
// Same shape as Cabin, with a pool of 30. The component text names one parking space, the pool
// text the whole car park.
ComponentSpec Parking() {
  return {"parking", T("Posto auto", "Parking space", "Parkplatz", "Place de parking"),
          PoolSpec{"parking", T("Parcheggio", "Car park", "Parkplatz", "Parking"), 30}};
}

// The caller supplies the kinds: classic_rows passes "umbrella", the two other templates that use
// this pack pass an empty list. The quantities are repeated in words in all four descriptions, so
// changing 1 umbrella and 2 sunbeds means editing the texts too.
PackSpec Base(std::vector<std::string> kinds) {
  return {"base",
          T("Base", "Basic", "Basis", "Base"),
          T("1 ombrellone e 2 lettini", "1 umbrella and 2 sunbeds", "1 Sonnenschirm und 2 Liegen",
            "1 parasol et 2 transats"),
          {{"umbrella", 1}, {"sunbed", 2}},
          std::move(kinds),
          false,
          4};
}
// Needs the deckchair component besides umbrella and sunbed, so a template that offers this pack
// must also list Deckchair(). classic_rows and lido_with_pool do.
PackSpec Comfort(std::vector<std::string> kinds) {
  return {"comfort",
          T("Comfort", "Comfort", "Komfort", "Confort"),
          T("1 ombrellone, 1 lettino e 1 sdraio", "1 umbrella, 1 sunbed and 1 deckchair",
            "1 Sonnenschirm, 1 Liege und 1 Liegestuhl", "1 parasol, 1 transat et 1 chaise longue"),
          {{"umbrella", 1}, {"sunbed", 1}, {"deckchair", 1}},
          std::move(kinds),
          false,
          4};
}
// Takes no kinds argument because its kind is fixed: "gazebo", the same string the classic map
// uses in its gazebo row. The contents hold no umbrella, and GazeboApproval refers to this pack by
// its code.
PackSpec Gazebo() {
  return {"gazebo",
          T("Gazebo", "Gazebo", "Pavillon", "Gazebo"),
          T("Gazebo con 2 lettini e 2 sdraio, su approvazione",
            "Gazebo with 2 sunbeds and 2 deckchairs, subject to approval",
            "Pavillon mit 2 Liegen und 2 Liegestühlen, nach Genehmigung",
            "Gazebo avec 2 transats et 2 chaises longues, sur approbation"),
          {{"sunbed", 2}, {"deckchair", 2}},
          {"gazebo"},
          true,
          1};
}
// Needs nothing but the sunbed component. Of the built-in templates, only quantity_beach offers
// it.
PackSpec SunbedOnly() {
  return {"sunbed_only",
          T("Solo lettino", "Sunbed only", "Nur Liege", "Transat seul"),
          T("1 lettino senza ombrellone", "1 sunbed without umbrella", "1 Liege ohne Sonnenschirm",
            "1 transat sans parasol"),
          {{"sunbed", 1}},
          {},
          false,
          6};
}

// The extra's own code is "extra_sunbed", but the component it draws on is "sunbed". A template
// that lists this extra must therefore list Sunbed() as well.
ExtraSpec ExtraSunbed() {
  return {"extra_sunbed",
          T("Lettino aggiuntivo", "Extra sunbed", "Zusätzliche Liege", "Transat supplémentaire"),
          T("Un lettino in più accanto all'ombrellone", "One more sunbed next to the umbrella",
            "Eine weitere Liege neben dem Schirm", "Un transat de plus près du parasol"),
          "sunbed",
          "per_day",
          2,
          "line"};
}
// Extra and component share the code "cabin" here, so renaming one means renaming the other. It
// belongs only in templates that list Cabin().
ExtraSpec CabinExtra() {
  return {"cabin",
          T("Cabina", "Changing cabin", "Umkleidekabine", "Cabine"),
          T("Cabina spogliatoio privata", "Private changing cabin", "Private Umkleidekabine", "Cabine privée"),
          "cabin",
          "per_day",
          1,
          "booking"};
}
// No template declares a towel component, so this extra needs no matching entry in Components. Its
// unit is "per_booking", where the other three extras use "per_day".
ExtraSpec Towel() {
  return {"towel",
          T("Telo mare", "Beach towel", "Strandtuch", "Serviette de plage"),
          T("Telo mare a noleggio", "Beach towel rental", "Strandtuch zum Ausleihen",
            "Location de serviette de plage"),
          "",
          "per_booking",
          4,
          "line"};
}
// Depends on the component Parking() in the same template, and through it on the pool of 30.
ExtraSpec ParkingExtra() {
  return {"parking",
          T("Parcheggio", "Parking", "Parkplatz", "Parking"),
          T("Posto auto nel parcheggio del lido", "Parking space in the lido car park", "Parkplatz am Strandbad",
            "Place dans le parking de la plage"),
          "parking",
          "per_day",
          1,
          "booking"};
}

// Applies to the "online" channel only. Payment has to be given a value before Mode is written
// through the arrow, because an empty optional has nothing to write to.
PolicySpec OnlineFull() {
  PolicySpec p;
  p.Name = "Online: pagamento completo";
  p.Scope.Channels = {"online"};
  p.Rules.Payment = policy::Payment{};
  p.Rules.Payment->Mode = "full";
  p.Priority = 10;
  return p;
}
// The counterpart of OnlineFull for the "desk" channel, with the same priority of 10. The two
// scopes name different channels, so neither is meant to override the other.
PolicySpec DeskOnArrival() {
  PolicySpec p;
  p.Name = "Cassa: pagamento all'arrivo";
  p.Scope.Channels = {"desk"};
  p.Rules.MinLeadTime = policy::MinLeadTime{};
  p.Rules.MinLeadTime->Days = 0;
  // Works together with the lead time of 0 days set just above: the desk can book for today, up to
  // 23:59. The values are positional, so they must follow the member order of the struct.
  p.Rules.SameDayBooking = policy::SameDayBooking{true, "23:59", ""};
  p.Rules.Payment = policy::Payment{};
  p.Rules.Payment->Mode = "none";
  p.Rules.Payment->BalanceDue = "on_arrival";
  p.Priority = 10;
  return p;
}
// Scoped by pack and not by channel, so it covers a gazebo whether booked online or at the desk.
// RequiresPack repeats the code "gazebo", which ties the policy to templates that carry that pack;
// classic_rows is the only one here.
PolicySpec GazeboApproval() {
  PolicySpec p;
  p.Name = "Gazebo: approvazione del gestore";
  p.Scope.Packs = {"gazebo"};
  p.Rules.ApprovalRequired = true;
  p.Priority = 20;
  p.RequiresPack = "gazebo";
  return p;
}

// The "beach" entry repeats the code of a map, so a template using the row zones must define a map
// with that code, as classic_rows and lido_with_pool do.
ZoneSpec Row1() {
  return {"row1", T("Prima fila", "Front row", "Erste Reihe", "Premier rang"), "seat", "row1", "beach", false, {}};
}
ZoneSpec Row2() {
  return {"row2", T("Seconda fila", "Second row", "Zweite Reihe", "Deuxième rang"), "seat", "row2", "beach", false,
          {}};
}
// The string "standard" appears twice, as the zone's code and again in the fourth position. The
// quantity zone of quantity_beach puts the same "standard" in that position although its own code
// is "beach".
ZoneSpec Standard() {
  return {"standard", T("File successive", "Back rows", "Hintere Reihen", "Rangs suivants"), "seat", "standard",
          "beach", false, {}};
}

// Shared by the "beach" maps of two templates, so their names stay identical.
I18nText BeachName() { return T("Spiaggia", "Beach", "Strand", "Plage"); }

// Fills one local Template after another and moves each into the result, so a template must be
// complete before its push_back. The result keeps this order: classic_rows, quantity_beach,
// lido_with_pool, empty. Members that are not assigned keep their defaults, which Remaining reads
// as work left to do.
std::vector<Template> Build() {
  std::vector<Template> out;

  Template classic;
  classic.Code = "classic_rows";
  classic.Name = T("Lido classico a file", "Classic lido with rows", "Klassisches Strandbad mit Reihen",
                   "Plage classique en rangs");
  classic.Description = T(
      "Spiaggia con file di ombrelloni (prima e seconda fila con prezzo proprio), una fila di gazebo su "
      "approvazione, cabine e parcheggio.",
      "Beach with rows of umbrellas (front and second row priced separately), a row of gazebos subject to "
      "approval, cabins and parking.",
      "Strand mit Schirmreihen (erste und zweite Reihe mit eigenem Preis), eine Reihe Pavillons nach Genehmigung, "
      "Kabinen und Parkplatz.",
      "Plage avec rangs de parasols (premier et deuxième rang à tarif dédié), un rang de gazebos sur approbation, "
      "cabines et parking.");
  // 8 rows of 15 spots make a grid of 120. The gazebo row is declared separately in Maps.
  classic.Rows = 8;
  classic.SpotsPerRow = 15;
  classic.Zones = {Row1(), Row2(), Standard(),
                   {"gazebo", T("Gazebo", "Gazebos", "Pavillons", "Gazebos"), "seat", "gazebo", "beach", false, {}}};
  classic.Maps = {{"beach", BeachName(), "top", true, {{"gazebo", "GZ", 1, 4, "gazebo"}}}};
  classic.Components = {Umbrella(), Sunbed(), Deckchair(), Cabin(), Parking()};
  // Base and Comfort are limited to "umbrella" here because this template also has gazebo places,
  // which have a pack of their own.
  classic.Packs = {Base({"umbrella"}), Comfort({"umbrella"}), Gazebo()};
  classic.Extras = {ExtraSunbed(), CabinExtra(), Towel(), ParkingExtra()};
  classic.Policies = {OnlineFull(), DeskOnArrival(), GazeboApproval()};
  out.push_back(std::move(classic));

  Template quantity;
  quantity.Code = "quantity_beach";
  quantity.Name = T("Spiaggia attrezzata a quantità", "Equipped beach by quantity", "Ausgestatteter Strand nach Menge",
                    "Plage équipée à la quantité");
  quantity.Description =
      T("Nessuna mappa: il cliente sceglie quanti ombrelloni e lettini, la disponibilità è un contatore.",
        "No map: customers choose how many umbrellas and sunbeds, availability is a counter.",
        "Keine Karte: Gäste wählen die Anzahl der Schirme und Liegen, die Verfügbarkeit ist ein Zähler.",
        "Pas de plan : le client choisit combien de parasols et transats, la disponibilité est un compteur.");
  // Stock is held as counters instead of places: 80 umbrellas and 200 sunbeds. If all 80 umbrellas
  // went out in Base packs, these would use 160 sunbeds and leave 40 for SunbedOnly and
  // ExtraSunbed.
  quantity.Zones = {{"beach",
                     T("Spiaggia attrezzata", "Equipped beach", "Ausgestatteter Strand", "Plage équipée"),
                     "quantity",
                     "standard",
                     "",
                     false,
                     {{"umbrella", T("Ombrelloni", "Umbrellas", "Sonnenschirme", "Parasols"), 80},
                      {"sunbed", T("Lettini", "Sunbeds", "Liegen", "Transats"), 200}}}};
  // These two components cover everything the packs and extras below refer to. Adding Comfort
  // would also require Deckchair().
  quantity.Components = {Umbrella(), Sunbed()};
  quantity.Packs = {Base({}), SunbedOnly()};
  quantity.Extras = {ExtraSunbed(), Towel()};
  quantity.Policies = {OnlineFull(), DeskOnArrival()};
  out.push_back(std::move(quantity));

  Template lido;
  lido.Code = "lido_with_pool";
  lido.Name = T("Lido con piscina", "Lido with pool", "Strandbad mit Pool", "Plage avec piscine");
  lido.Description = T(
      "Spiaggia a file, area piscina con assegnazione del posto da parte del gestore e spiaggia libera attrezzata a "
      "quantità.",
      "Beach with rows, a pool area where the manager assigns the spot and an equipped free beach sold by quantity.",
      "Strand mit Reihen, Poolbereich mit Platzzuweisung durch den Betreiber und ausgestatteter freier Strand nach "
      "Menge.",
      "Plage en rangs, espace piscine avec attribution de la place par le gérant et plage libre équipée à la "
      "quantité.");
  lido.Rows = 6;
  lido.SpotsPerRow = 12;
  // Mixes three ways of selling: rows of seats, a pool zone where the manager assigns the spot,
  // and a free beach by quantity. The free beach counts of 30 umbrellas and 60 sunbeds are exactly
  // enough for 30 Base packs.
  lido.Zones = {Row1(),
                Row2(),
                Standard(),
                {"pool", T("Piscina", "Pool", "Pool", "Piscine"), "zone", "pool", "pool", true, {}},
                {"free_beach",
                 T("Spiaggia libera attrezzata", "Equipped free beach", "Ausgestatteter freier Strand",
                   "Plage libre équipée"),
                 "quantity",
                 "free",
                 "",
                 false,
                 {{"umbrella",
                   T("Ombrelloni spiaggia libera", "Free beach umbrellas", "Schirme freier Strand",
                     "Parasols plage libre"),
                   30},
                  {"sunbed",
                   T("Lettini spiaggia libera", "Free beach sunbeds", "Liegen freier Strand", "Transats plage libre"),
                   60}}}};
  // The map codes "beach" and "pool" must match the strings that the row zones and the pool zone
  // carry. The free beach is sold by counter and has no map.
  lido.Maps = {{"beach", BeachName(), "top", true, {}},
               {"pool", T("Piscina", "Pool", "Pool", "Piscine"), "top", false, {{"pool", "P", 2, 10, "umbrella"}}}};
  lido.Components = {Umbrella(), Sunbed(), Deckchair(), Cabin(), Parking()};
  lido.Packs = {Base({}), Comfort({})};
  lido.Extras = {ExtraSunbed(), CabinExtra(), Towel(), ParkingExtra()};
  lido.Policies = {OnlineFull(), DeskOnArrival()};
  out.push_back(std::move(lido));

  // Sets only the code and the texts. Maps and Packs stay empty, so Remaining lists has_map,
  // has_catalog, has_prices and has_vat_rate for it.
  Template empty;
  empty.Code = "empty";
  empty.Name = T("Vuoto", "Empty", "Leer", "Vide");
  empty.Description =
      T("Solo la stagione e i periodi tariffari: mappa, zone e catalogo si configurano a mano.",
        "Only the season and its rate periods: map, zones and catalog are configured by hand.",
        "Nur Saison und Tarifperioden: Karte, Zonen und Katalog werden manuell konfiguriert.",
        "Seulement la saison et ses périodes tarifaires : plan, zones et catalogue se configurent à la main.");
  out.push_back(std::move(empty));
  return out;
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The order low, mid, high, peak is also the order in which RatePeriodCodes hands out the codes.
const std::vector<RatePeriodDef>& ratePeriodDefs() {
  static const std::vector<RatePeriodDef> defs{
      {"low", "#7FB3D5", T("Bassa stagione", "Low season", "Nebensaison", "Basse saison")},
      {"mid", "#76D7C4", T("Media stagione", "Mid season", "Zwischensaison", "Moyenne saison")},
      {"high", "#F5B041", T("Alta stagione", "High season", "Hochsaison", "Haute saison")},
      {"peak", "#E74C3C", T("Ferragosto", "Peak (August)", "Hauptsaison (August)", "Pic (août)")},
  };
  return defs;
}

// The local static runs Build once, on first use, even if several threads arrive together. Callers
// share that one constant vector and may keep references into it.
const std::vector<Template>& BuiltinTemplates() {
  static const std::vector<Template> builtin = Build();
  return builtin;
}

// A hand-kept copy of the codes set in Build, so a new template has to be added in both places.
// The comparison is exact: "Empty" and an empty string are both refused.
bool Valid(std::string_view code) {
  return code == "classic_rows" || code == "quantity_beach" || code == "lido_with_pool" || code == "empty";
}

// Reads nothing from the template itself, so each one, even "empty", returns low, mid, high, peak.
std::vector<std::string> Template::RatePeriodCodes() const {
  std::vector<std::string> out;
  for (const auto& d : ratePeriodDefs()) out.push_back(d.Code);
  return out;
}

// Lists what the establishment must still set up after applying the template. Missing maps and
// packs are derived from the members, while the last two entries are unconditional. classic_rows
// therefore yields just has_prices and has_vat_rate.
std::vector<std::string> Template::Remaining() const {
  std::vector<std::string> out;
  if (Maps.empty()) out.emplace_back("has_map");
  if (Packs.empty()) out.emplace_back("has_catalog");
  // No template prices its packs or names a VAT rate: both are the establishment's own.
  out.emplace_back("has_prices");
  out.emplace_back("has_vat_rate");
  return out;
}

}  // namespace velmora::setup
