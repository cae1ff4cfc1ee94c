// Price rules, fixed prices, promo codes and agreements, and the season reads of the price
// engine, on the fully migrated schema of every test dialect.
#include "store/pricing_rules.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "store/pricing_fixture_testing.h"

namespace velmora::store::pricingtest {
namespace {

// The establishment stays empty because the insert fills it in from the scope it is given. Version
// 1 and the two kT0 times are fixed starting values, so a test can tell a kept value from one
// rewritten later. The initializer is positional and follows the field order of PriceRule. An
// empty targets list is what the insert stores as NULL.
PriceRule NewRule(std::string season, std::int64_t seq, std::vector<std::string> targets = {}) {
  return PriceRule{NewID(), "", std::move(season), "Alta stagione", "pack", std::move(targets),
                   JSON(R"({"weekdays":[6,7]})"), JSON(R"({"kind":"set","amount":2500})"), 0, "base", false, true,
                   seq, 1, kT0, kT0};
}

// Only season, pack and period vary; the other fields are constant, so two calls with the same
// three arguments give prices of the same key and collide on insert. A period of nullopt makes the
// price count for the whole season.
FixedDurationPrice NewFixed(std::string season, std::string pack, std::optional<std::string> period) {
  return FixedDurationPrice{NewID(), "", std::move(season), std::move(pack), "week", "A", std::move(period), 12000,
                            1, kT0, kT0};
}

// Dates, use limits, description and the use counter keep their defaults; a test that needs them
// sets them before the insert.
PromoCode NewPromo(std::string code, bool active = true) {
  PromoCode p;
  p.ID = NewID();
  p.Code = std::move(code);
  p.Action = JSON(R"({"kind":"percent","value":5})");
  p.Conditions = JSON("{}");
  p.Active = active;
  p.Version = 1;
  p.CreatedAt = kT0;
  p.UpdatedAt = kT0;
  return p;
}

TEST_P(PricingRows, PriceRuleTargetsInstantsAndScope) {
  auto season = AddSeason(a_, 2026);
  auto none = NewRule(season, 1);
  none.EstablishmentID = b_.ID();  // the scope decides
  InsertPriceRule(ctx_, db(), a_, none);
  EXPECT_EQ(none.EstablishmentID, a_.ID());
  // The column is checked directly because the getter answers an empty list here, which alone
  // would not show that NULL was stored.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_rules WHERE id = $1 AND target_ids IS NULL", {none.ID}), 1);
  auto got = GetPriceRule(ctx_, db(), a_, none.ID);
  EXPECT_TRUE(got.TargetIDs.empty());
  EXPECT_EQ(got.CreatedAt, kT0);  // microseconds kept
  EXPECT_EQ(got.Stage, "base");
  // Both sides are parsed, so the comparison does not depend on the spacing or key order in which
  // a dialect hands back the JSON.
  EXPECT_EQ(nlohmann::json::parse(got.Action.Text()), nlohmann::json::parse(none.Action.Text()));

  std::vector<std::string> targets{NewID(), NewID()};
  std::swap(targets[0], targets[1]);  // not sorted
  auto two = NewRule(season, 2, targets);
  two.Active = false;
  InsertPriceRule(ctx_, db(), a_, two);
  auto back = GetPriceRule(ctx_, db(), a_, two.ID);
  // Vector equality is order sensitive: a store that sorted the target ids, or kept them as a set,
  // would fail here.
  EXPECT_EQ(back.TargetIDs, targets);
  EXPECT_FALSE(back.Active);  // every column written, the default does not apply

  ExpectIs([&] { GetPriceRule(ctx_, db(), b_, two.ID); }, ErrNotFound, "other establishment");
  ExpectIs([&] { GetPriceRule(ctx_, db(), a_, "nope"); }, ErrNotFound, "not an id");
  // The same object goes in again, so its ID is already taken. The exact text pins how the error
  // is built: one prefix naming the operation, then the conflict error's own message.
  try {
    InsertPriceRule(ctx_, db(), a_, two);
    ADD_FAILURE() << "duplicate id";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: insert price rule: store: conflict");
  }
  // A reference to a season that does not exist is an error but not a conflict, so a caller
  // testing for ErrConflict does not mistake it for a duplicate. Only the prefix is compared; the
  // rest of the message is left open.
  auto orphan = NewRule(NewID(), 3);
  try {
    InsertPriceRule(ctx_, db(), a_, orphan);
    ADD_FAILURE() << "unknown season";
  } catch (const std::exception& e) {
    EXPECT_FALSE(errors::Is(e, ErrConflict)) << e.what();
    EXPECT_TRUE(std::string(e.what()).starts_with("store: insert price rule: ")) << e.what();
  }
  // An unset action makes the insert throw. The kind of error is not pinned, only that the rule is
  // refused.
  auto no_action = NewRule(season, 4);
  no_action.Action = JSON();
  EXPECT_THROW(InsertPriceRule(ctx_, db(), a_, no_action), std::exception);

  // An update with an emptied target list stores NULL again.
  back.TargetIDs.clear();
  // The row carries its new version while the last argument of the update names the version
  // expected in the table: 2 is written only if 1 is still stored.
  back.Version = 2;
  ASSERT_TRUE(UpdatePriceRule(ctx_, db(), a_, back, 1));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM price_rules WHERE id = $1 AND target_ids IS NULL", {two.ID}), 1);
}

// Each configuration row type through its get, versioned update and delete.
struct RowOps {
  // Shown as the trace label, so a failure in the shared loop tells which row type it belongs to.
  const char* name;
  // Joined into the raw SELECT that reads created_at without going through the row type's getter.
  const char* table;
  std::function<std::string(PricingRows&)> insert;  // answers the id of a new row of a_
  // Reads through the getter under the given scope, so it also serves as the existence check: it
  // throws ErrNotFound once the row is gone.
  std::function<std::int64_t(PricingRows&, const EstablishmentScope&, const std::string&)> version;
  // Reads the row of a_, renames it, writes it as version+1 under scope at expected.
  std::function<bool(PricingRows&, const EstablishmentScope&, const std::string&, std::int64_t)> update;
  // Throws ErrNotFound when the scope holds no such row, unlike update, which answers false.
  std::function<void(PricingRows&, const EstablishmentScope&, const std::string&)> remove;
};

// Four row types run through one sequence, so they are held to the same contract: versions move
// from 1 to 2, a wrong scope changes nothing, and a deleted row is gone for reads and for further
// deletes.
TEST_P(PricingRows, VersionedUpdatesAndScopedDeletes) {
  auto season = AddSeason(a_, 2026);
  auto pack = AddPack(a_, "P1");
  // Shared by reference between the insert lambdas and raised once per insert, which keeps codes
  // distinct: the rule gets seq 1, the fixed price period P2, the promo code CODE3 and the
  // agreement AG4.
  int n = 0;
  const RowOps ops[] = {
      {"price rule", "price_rules",
       [&](PricingRows& t) {
         auto r = NewRule(season, ++n);
         InsertPriceRule(t.ctx_, t.db(), t.a_, r);
         return r.ID;
       },
       [](PricingRows& t, const EstablishmentScope& s, const std::string& id) {
         return GetPriceRule(t.ctx_, t.db(), s, id).Version;
       },
       [&](PricingRows& t, const EstablishmentScope& s, const std::string& id, std::int64_t expected) {
         // The read uses a_ even when the write goes to another scope. Otherwise the getter would
         // throw for b_ and the update's own scope check would never be reached.
         auto r = GetPriceRule(t.ctx_, t.db(), t.a_, id);
         r.Name = "changed";
         r.Version = expected + 1;
         r.UpdatedAt = kT1;
         r.CreatedAt = kT1;  // never rewritten
         return UpdatePriceRule(t.ctx_, t.db(), s, r, expected);
       },
       [](PricingRows& t, const EstablishmentScope& s, const std::string& id) { DeletePriceRule(t.ctx_, t.db(), s, id); }},
      {"fixed price", "fixed_duration_prices",
       [&](PricingRows& t) {
         auto r = NewFixed(season, pack, "P" + std::to_string(++n));
         InsertFixedPrice(t.ctx_, t.db(), t.a_, r);
         return r.ID;
       },
       [](PricingRows& t, const EstablishmentScope& s, const std::string& id) {
         return GetFixedPrice(t.ctx_, t.db(), s, id).Version;
       },
       [](PricingRows& t, const EstablishmentScope& s, const std::string& id, std::int64_t expected) {
         auto r = GetFixedPrice(t.ctx_, t.db(), t.a_, id);
         r.Amount = 99;
         r.Version = expected + 1;
         r.CreatedAt = kT1;
         return UpdateFixedPrice(t.ctx_, t.db(), s, r, expected);
       },
       [](PricingRows& t, const EstablishmentScope& s, const std::string& id) { DeleteFixedPrice(t.ctx_, t.db(), s, id); }},
      {"promo code", "promo_codes",
       [&](PricingRows& t) {
         auto r = NewPromo("CODE" + std::to_string(++n));
         InsertPromoCode(t.ctx_, t.db(), t.a_, r);
         return r.ID;
       },
       [](PricingRows& t, const EstablishmentScope& s, const std::string& id) {
         return GetPromoCode(t.ctx_, t.db(), s, id).Version;
       },
       [](PricingRows& t, const EstablishmentScope& s, const std::string& id, std::int64_t expected) {
         auto r = GetPromoCode(t.ctx_, t.db(), t.a_, id);
         r.Description = "changed";
         r.Version = expected + 1;
         r.CreatedAt = kT1;
         return UpdatePromoCode(t.ctx_, t.db(), s, r, expected);
       },
       [](PricingRows& t, const EstablishmentScope& s, const std::string& id) { DeletePromoCode(t.ctx_, t.db(), s, id); }},
      {"agreement", "agreements",
       [&](PricingRows& t) { return t.AddAgreement(t.a_, "AG" + std::to_string(++n)).ID; },
       [](PricingRows& t, const EstablishmentScope& s, const std::string& id) {
         return GetAgreement(t.ctx_, t.db(), s, id).Version;
       },
       [](PricingRows& t, const EstablishmentScope& s, const std::string& id, std::int64_t expected) {
         auto r = GetAgreement(t.ctx_, t.db(), t.a_, id);
         r.Notes = "changed";
         r.Version = expected + 1;
         r.CreatedAt = kT1;
         return UpdateAgreement(t.ctx_, t.db(), s, r, expected);
       },
       [](PricingRows& t, const EstablishmentScope& s, const std::string& id) { DeleteAgreement(t.ctx_, t.db(), s, id); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    auto id = op.insert(*this);
    // An update under the wrong scope is answered with false, not with an exception, and the
    // version read after it is still 1.
    EXPECT_FALSE(op.update(*this, b_, id, 1)) << "other establishment";
    EXPECT_EQ(op.version(*this, a_, id), 1);
    EXPECT_TRUE(op.update(*this, a_, id, 1));
    // The row is now at version 2 while the call still expects 1, so nothing matches. This is how
    // the second of two editors who read the same version learns that the other was first.
    EXPECT_FALSE(op.update(*this, a_, id, 1)) << "stale version";
    EXPECT_EQ(op.version(*this, a_, id), 2);
    // The update lambdas set CreatedAt to kT1 on the row they pass in, so finding kT0 in the table
    // shows that the update leaves this column out.
    EXPECT_EQ(db().QueryOne(ctx_, std::string("SELECT created_at FROM ") + op.table + " WHERE id = $1", {id})
                  .Get<Instant>(0),
              kT0);
    // The refused delete must leave the row in place, which the next version read confirms before
    // the real delete runs.
    ExpectIs([&] { op.remove(*this, b_, id); }, ErrNotFound, "delete in other establishment");
    EXPECT_EQ(op.version(*this, a_, id), 2);
    op.remove(*this, a_, id);
    ExpectIs([&] { op.remove(*this, a_, id); }, ErrNotFound, "deleted twice");
    ExpectIs([&] { op.version(*this, a_, id); }, ErrNotFound, "gone");
  }
  // This rule was never inserted. The answer is the same false as for a stale version, so the
  // result alone does not tell a caller which of the two happened.
  EXPECT_FALSE(UpdatePriceRule(ctx_, db(), a_, NewRule(season, 1), 1)) << "missing row";
}

// The answer is one above the highest seq of the establishment, or 1 when it has no rules. With 3
// in one season and 7 in another, a_ gets 8, while the 40 in b_ only affects b_, which gets 41.
// Asking twice gives 8 twice, so two callers that both ask before inserting receive the same
// number.
TEST_P(PricingRows, NextPriceRuleSeqSpansSeasonsOfOneEstablishment) {
  EXPECT_EQ(NextPriceRuleSeq(ctx_, db(), a_), 1);
  auto s1 = AddSeason(a_, 2026);
  auto s2 = AddSeason(a_, 2027);
  auto r3 = NewRule(s1, 3);
  auto r7 = NewRule(s2, 7);
  InsertPriceRule(ctx_, db(), a_, r3);
  InsertPriceRule(ctx_, db(), a_, r7);
  auto other = NewRule(AddSeason(b_, 2026), 40);
  InsertPriceRule(ctx_, db(), b_, other);
  EXPECT_EQ(NextPriceRuleSeq(ctx_, db(), a_), 8);
  EXPECT_EQ(NextPriceRuleSeq(ctx_, db(), a_), 8);  // not reserved
  EXPECT_EQ(NextPriceRuleSeq(ctx_, db(), b_), 41);
}

TEST_P(PricingRows, PromoCodesByCodeAndKeepingUses) {
  auto p = NewPromo("Estate26");
  // One date and one limit are set and their counterparts left out, so the read below covers
  // optional columns both with a value and as NULL.
  p.ValidFrom = D("2026-06-01");
  p.MaxUses = 100;
  InsertPromoCode(ctx_, db(), a_, p);
  // The lookup ignores case and surrounding blanks, tabs included, but the code comes back in the
  // spelling in which it was stored.
  for (const char* typed : {"estate26", "  ESTATE26\t", "Estate26"}) {
    auto got = GetPromoCodeByCode(ctx_, db(), a_, typed);
    EXPECT_EQ(got.ID, p.ID) << typed;
    EXPECT_EQ(got.Code, "Estate26") << typed;
  }
  auto got = GetPromoCode(ctx_, db(), a_, p.ID);
  EXPECT_EQ(got.ValidFrom, D("2026-06-01"));
  EXPECT_FALSE(got.ValidTo);
  EXPECT_EQ(got.MaxUses, 100);
  EXPECT_FALSE(got.MaxUsesPerCustomer);
  // Only the ends are trimmed and the whole code must match: an inner space, a missing last digit,
  // an extra letter and an empty input all find nothing.
  for (const char* typed : {"estate 26", "estate2", "estate26x", ""}) {
    ExpectIs([&] { GetPromoCodeByCode(ctx_, db(), a_, typed); }, ErrNotFound, typed);
  }
  ExpectIs([&] { GetPromoCodeByCode(ctx_, db(), b_, "estate26"); }, ErrNotFound, "other establishment");

  auto twin = NewPromo("ESTATE26");
  ExpectIs([&] { InsertPromoCode(ctx_, db(), a_, twin); }, ErrConflict, "same code in other case");
  InsertPromoCode(ctx_, db(), b_, twin);  // another establishment

  // A booking counts a use between the configuration's read and its update: the use stays.
  db().Exec(ctx_, "UPDATE promo_codes SET uses = uses + 1 WHERE id = $1", {p.ID});
  // This row was read before the increment, so it carries a count of 0, and the increment did not
  // touch the version, so expecting 1 still succeeds. A count of 1 afterwards shows that the
  // update does not write uses back.
  got.Description = "Sconto estate";
  got.Version = 2;
  ASSERT_TRUE(UpdatePromoCode(ctx_, db(), a_, got, 1));
  auto after = GetPromoCode(ctx_, db(), a_, p.ID);
  EXPECT_EQ(after.Uses, 1);
  EXPECT_EQ(after.Description, "Sconto estate");
  // Renaming onto a code taken in other case conflicts on update too.
  auto other = NewPromo("inverno");
  InsertPromoCode(ctx_, db(), a_, other);
  // A conflict on update is thrown, while a version mismatch is answered with false; callers have
  // to handle both.
  other.Code = "ESTATE26";
  other.Version = 2;
  ExpectIs([&] { UpdatePromoCode(ctx_, db(), a_, other, 1); }, ErrConflict, "rename onto a taken code");
}

// The update waits for the booking's row lock on PostgreSQL, for the writer gate on SQLite.
TEST_P(PricingRows, PromoCodeUseDuringAnUpdateIsKept) {
  auto p = NewPromo("SOLE");
  InsertPromoCode(ctx_, db(), a_, p);
  // Read before the booking starts, so this copy holds the old count and version 1, as a
  // configuration form opened earlier would.
  auto read = GetPromoCode(ctx_, db(), a_, p.ID);
  // The increment stays uncommitted until the Commit below, which keeps the update in the other
  // thread waiting.
  auto booking = db().BeginTx(ctx_);
  booking->Exec(ctx_, "UPDATE promo_codes SET uses = uses + 1 WHERE id = $1", {p.ID});
  // The lambda captures locals by reference, so the thread has to be joined before they go out of
  // scope. The main thread does not touch the read row while this one runs.
  std::thread config([&] {
    read.Description = "x";
    read.Version = 2;
    EXPECT_TRUE(UpdatePromoCode(ctx_, db(), a_, read, 1));  // waits for the booking's row lock
  });
  // Gives the thread time to reach its blocked update. If it is slower than that, the update
  // simply runs after the commit and the test still passes, only without having exercised the
  // wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The commit has to come before the join: the update waits for this transaction, so joining
  // first would leave both sides waiting.
  booking->Commit(ctx_);
  config.join();
  // Writing back the whole row read earlier would have reset the count to 0.
  EXPECT_EQ(GetPromoCode(ctx_, db(), a_, p.ID).Uses, 1);
}

TEST_P(PricingRows, UniqueKeysOfFixedPricesAndAgreements) {
  auto season = AddSeason(a_, 2026);
  auto pack = AddPack(a_, "P1");
  // A plain SQL unique constraint normally treats NULLs as different from each other, so two
  // whole-season prices would both be accepted. The key has to count a missing period as a value
  // of its own, which the second insert checks.
  auto whole = NewFixed(season, pack, std::nullopt);
  InsertFixedPrice(ctx_, db(), a_, whole);
  auto again = NewFixed(season, pack, std::nullopt);
  try {
    InsertFixedPrice(ctx_, db(), a_, again);
    ADD_FAILURE() << "two whole-season prices of one key";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: insert fixed price: store: conflict");
  }
  // The same season and pack with a named period is another key, so it can stand beside the
  // whole-season price.
  auto period = NewFixed(season, pack, "ALTA");
  InsertFixedPrice(ctx_, db(), a_, period);
  EXPECT_EQ(GetFixedPrice(ctx_, db(), a_, period.ID).RatePeriodCode, "ALTA");
  EXPECT_FALSE(GetFixedPrice(ctx_, db(), a_, whole.ID).RatePeriodCode);
  auto moved = GetFixedPrice(ctx_, db(), a_, period.ID);
  // Without its period the row has the same key as the whole-season price, so the update runs into
  // the conflict although its version is right.
  moved.RatePeriodCode.reset();
  moved.Version = 2;
  ExpectIs([&] { UpdateFixedPrice(ctx_, db(), a_, moved, 1); }, ErrConflict, "update onto a taken key");

  AddAgreement(a_, std::nullopt);
  AddAgreement(a_, std::nullopt);  // no code, no collision
  AddAgreement(a_, "Hotel");
  // Agreement codes are compared without regard to case, but only within one establishment: the
  // same HOTEL is accepted in b_ just below.
  ExpectIs([&] { AddAgreement(a_, "HOTEL"); }, ErrConflict, "code in other case");
  AddAgreement(b_, "HOTEL");
}

TEST_P(PricingRows, AgreementColumnsAndDeletionCascades) {
  // The partner row has to exist before the agreement that names it; an unknown partner id is
  // refused further down.
  auto partner = Put("partners", "id, establishment_id, name, kind, created_at, updated_at",
                     {NewID(), a_.ID(), "Hotel Lido", "struttura_ricettiva", kT0, kT0});
  auto a = NewAgreement("HL", true, R"({"max_per_day":4})");
  a.Target = "partner";
  a.PartnerID = partner;
  a.PackPrices = JSON(R"([{"pack_id":"x","amount":100}])");
  a.SeasonIDs = JSON(R"(["s"])");
  a.Channels = JSON(R"(["online"])");
  a.Requirement = "tessera";
  a.RegisterCategory = "accommodation";
  a.ValidTo = D("2026-09-30");
  InsertAgreement(ctx_, db(), a_, a);
  auto got = GetAgreement(ctx_, db(), a_, a.ID);
  EXPECT_EQ(got.Target, "partner");
  EXPECT_EQ(got.PartnerID, partner);
  EXPECT_FALSE(got.CustomerCategoryID);
  EXPECT_EQ(nlohmann::json::parse(got.Quota.Text())["max_per_day"], 4);
  EXPECT_TRUE(got.Scope.Empty());
  EXPECT_EQ(got.Requirement, "tessera");
  EXPECT_EQ(got.RegisterCategory, "accommodation");
  EXPECT_EQ(got.ValidTo, D("2026-09-30"));
  EXPECT_FALSE(got.ValidFrom);

  // As with an unknown season on a price rule, a missing referenced row is an error that must not
  // be reported as a conflict.
  auto bad = NewAgreement("X");
  bad.PartnerID = NewID();
  try {
    InsertAgreement(ctx_, db(), a_, bad);
    ADD_FAILURE() << "unknown partner";
  } catch (const std::exception& e) {
    EXPECT_FALSE(errors::Is(e, ErrConflict)) << e.what();
  }

  auto promo = NewPromo("P");
  InsertPromoCode(ctx_, db(), a_, promo);
  // The booking refers to both the promo code and the agreement, so each deletion can be checked
  // for clearing its own reference. The version and quota rows added after it belong to the
  // agreement alone.
  auto booking = AddBooking(a_, promo.ID, a.ID);
  auto customer = AddCustomer(a_, a.ID);
  Put("agreement_versions", "id, establishment_id, agreement_id, version, snapshot, changed_at",
      {NewID(), a_.ID(), a.ID, 1, "{}", kT0});
  Put("agreement_quota_usage", "establishment_id, agreement_id, date, slot, release_on, updated_at",
      {a_.ID(), a.ID, D("2026-07-01"), "AM", D("2026-06-28"), kT0});

  // Deleting a code does not delete the bookings that used it; they lose the reference and stay.
  DeletePromoCode(ctx_, db(), a_, promo.ID);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM bookings WHERE id = $1 AND promo_code_id IS NULL", {booking}), 1);
  // Two different outcomes follow: bookings and customers survive with the agreement reference set
  // to NULL, while the agreement's stored versions and quota usage disappear with it.
  DeleteAgreement(ctx_, db(), a_, a.ID);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM bookings WHERE id = $1 AND agreement_id IS NULL", {booking}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM customers WHERE id = $1 AND agreement_id IS NULL", {customer}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM agreement_versions WHERE agreement_id = $1", {a.ID}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM agreement_quota_usage WHERE agreement_id = $1", {a.ID}), 0);
}

TEST_P(PricingRows, PagesFiltersAndSeasonReads) {
  auto s1 = AddSeason(a_, 2026);
  auto s2 = AddSeason(a_, 2027);
  std::vector<std::string> s1_rules;
  for (int i = 0; i < 5; ++i) {
    // The first three rules fall in s1 with seq 10, 9 and 8, the reverse of their insertion order.
    // The last two share seq 1 in s2, so a repeated seq is accepted.
    auto r = NewRule(i < 3 ? s1 : s2, i < 3 ? 10 - i : 1);  // seq 10, 9, 8 in s1
    if (i == 1) r.Stage = "discount";
    InsertPriceRule(ctx_, db(), a_, r);
    if (i < 3) s1_rules.push_back(r.ID);
  }
  auto tie = NewRule(s1, 8);  // same seq as the third: id order
  InsertPriceRule(ctx_, db(), a_, tie);
  auto elsewhere = NewRule(AddSeason(b_, 2026), 1);
  InsertPriceRule(ctx_, db(), b_, elsewhere);

  std::vector<std::string> seen;
  std::string cursor;
  // The first call passes an empty cursor to start at the beginning; each further call passes the
  // one just returned, and an empty one ends the loop.
  do {
    auto page = ListPriceRules(ctx_, db(), a_, "", "", "", cursor, 2);
    EXPECT_LE(page.Items.size(), 2u);
    for (const auto& r : page.Items) seen.push_back(r.ID);
    cursor = page.NextCursor;
  } while (!cursor.empty());
  // Five rules from the loop plus the tie make six; the rule of b_ must not show up. Pages run in
  // id order, not seq order.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // A limit of 0 does not ask for zero rows: all four rules of the season come back.
  EXPECT_EQ(ListPriceRules(ctx_, db(), a_, s1, "", "", "", 0).Items.size(), 4u);
  EXPECT_EQ(ListPriceRules(ctx_, db(), a_, s1, "discount", "pack", "", 0).Items.size(), 1u);
  EXPECT_EQ(ListPriceRules(ctx_, db(), a_, "", "", "extra", "", 0).Items.size(), 0u);
  // A malformed season id in the filter gives an empty page, not an error.
  EXPECT_TRUE(ListPriceRules(ctx_, db(), a_, "not-an-id", "", "", "", 0).Items.empty());

  auto season = ListSeasonPriceRules(ctx_, db(), a_, s1);
  std::vector<std::string> order;
  for (const auto& r : season) order.push_back(r.ID);
  // Both of these rules have seq 8, so the smaller id comes first. Taking min and max keeps the
  // expectation right whichever id is smaller. The full order is 8, 8, 9, 10, which for the three
  // from the loop is the reverse of insertion.
  auto first_of_eight = std::min(tie.ID, s1_rules[2]), second_of_eight = std::max(tie.ID, s1_rules[2]);
  EXPECT_EQ(order, (std::vector<std::string>{first_of_eight, second_of_eight, s1_rules[1], s1_rules[0]}));
  EXPECT_EQ(CountSeasonPriceRules(ctx_, db(), a_, s1), 4);
  auto empty = AddSeason(a_, 2028);
  // A season without rows and an id that belongs to no season are answered alike: empty lists and
  // zero counts, no ErrNotFound.
  for (const auto& id : {empty, NewID()}) {
    EXPECT_TRUE(ListSeasonPriceRules(ctx_, db(), a_, id).empty());
    EXPECT_TRUE(ListSeasonFixedPrices(ctx_, db(), a_, id).empty());
    EXPECT_EQ(CountSeasonPriceRules(ctx_, db(), a_, id), 0);
    EXPECT_EQ(CountSeasonFixedPrices(ctx_, db(), a_, id), 0);
  }
  auto pack = AddPack(a_, "P1");
  auto f1 = NewFixed(s1, pack, std::nullopt), f2 = NewFixed(s1, pack, "ALTA"), f3 = NewFixed(s2, pack, std::nullopt);
  for (auto* f : {&f1, &f2, &f3}) InsertFixedPrice(ctx_, db(), a_, *f);
  EXPECT_EQ(ListSeasonFixedPrices(ctx_, db(), a_, s1).size(), 2u);
  EXPECT_EQ(CountSeasonFixedPrices(ctx_, db(), a_, s2), 1);
  EXPECT_EQ(ListFixedPrices(ctx_, db(), a_, "", pack, "", 0).Items.size(), 3u);
  EXPECT_EQ(ListFixedPrices(ctx_, db(), a_, s2, pack, "", 0).Items.size(), 1u);

  auto on = NewPromo("ON");
  InsertPromoCode(ctx_, db(), a_, on);
  auto off = NewPromo("OFF", false);
  InsertPromoCode(ctx_, db(), a_, off);
  // The active filter has three states: nullopt returns both codes, while false returns only the
  // inactive one.
  EXPECT_EQ(ListPromoCodes(ctx_, db(), a_, std::nullopt, "", 0).Items.size(), 2u);
  auto inactive = ListPromoCodes(ctx_, db(), a_, false, "", 0).Items;
  ASSERT_EQ(inactive.size(), 1u);
  EXPECT_EQ(inactive[0].ID, off.ID);
  AddAgreement(a_, "A1", false);
  AddAgreement(a_, "A2");
  EXPECT_EQ(ListAgreements(ctx_, db(), a_, true, "", 0).Items.size(), 1u);
  EXPECT_EQ(ListAgreements(ctx_, db(), a_, std::nullopt, "", 0).Items.size(), 2u);

  // Three ways for a cursor to be wrong: built by another encoder, encoded by the usual one around
  // a value that is no UUID, and text that neither produced. All end in ErrInvalidCursor instead
  // of silently restarting at the first page.
  for (const auto& bad : {SeasonEncodeCursor({NewID()}), EncodeCursor("not-a-uuid"), std::string("%%")}) {
    ExpectIs([&] { ListPromoCodes(ctx_, db(), a_, std::nullopt, bad, 0); }, ErrInvalidCursor, bad.c_str());
  }
}

TEST_P(PricingRows, SeasonReadsOfThePriceEngine) {
  // The two seasons overlap from 5 to 10 January 2027. On 10 January both match and the 2027
  // season wins; on 4 January only the 2026 one matches. First and last days count as inside, and
  // being a draft does not exclude a season.
  auto y26 = AddSeason(a_, 2026, "2026-05-01", "2027-01-10");
  auto y27 = AddSeason(a_, 2027, "2027-01-05", "2027-09-30", "draft");
  // This season covers every day tried below, so a lookup that ignored the scope would find it on
  // 2026-04-30 and 2027-10-01, where nothing may be found.
  AddSeason(b_, 2025, "2025-01-01", "2030-12-31");
  const struct {
    const char* day;
    std::string want;  // empty: none
  } cases[] = {
      {"2026-05-01", y26}, {"2027-01-10", y27}, {"2027-01-04", y26}, {"2027-09-30", y27},
      {"2026-04-30", ""},  {"2027-10-01", ""},
  };
  for (const auto& c : cases) {
    if (c.want.empty()) {
      ExpectIs([&] { PricingSeasonForDate(ctx_, db(), a_, D(c.day)); }, ErrNotFound, c.day);
    } else {
      EXPECT_EQ(PricingSeasonForDate(ctx_, db(), a_, D(c.day)).ID, c.want) << c.day;
    }
  }
  EXPECT_EQ(PricingSeasonByYear(ctx_, db(), a_, 2027).ID, y27);
  ExpectIs([&] { PricingSeasonByYear(ctx_, db(), a_, 2025); }, ErrNotFound, "no such year");
  EXPECT_EQ(PricingGetSeason(ctx_, db(), a_, y26).CreatedAt, kT0);
  ExpectIs([&] { PricingGetSeason(ctx_, db(), b_, y26); }, ErrNotFound, "other establishment");
  // A second 2026 season in the same establishment conflicts even though its end date differs from
  // the first.
  Season dup{NewID(), "", 2026, D("2026-05-01"), D("2026-09-30"), "draft", 1, kT0, kT0};
  try {
    PricingInsertSeason(ctx_, db(), a_, dup);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: pricing insert season: store: conflict");
  }

  // C goes in before B with the same sort order, so the expected B, C, A cannot come from
  // insertion order: the code breaks the tie, and A comes last because its order is 2.
  for (auto [code, order] : {std::pair{"C", 1}, {"B", 1}, {"A", 2}}) {
    RatePeriod r{NewID(), "", y26, code, {}, "", {}, order, 1, kT0, kT0};
    PricingInsertRatePeriod(ctx_, db(), a_, r);
  }
  std::vector<std::string> codes;
  for (const auto& r : PricingListRatePeriods(ctx_, db(), a_, y26)) codes.push_back(r.Code);
  EXPECT_EQ(codes, (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_TRUE(PricingListRatePeriods(ctx_, db(), a_, y27).empty());
  // Its sort order of 5 is free, but the code B is already used in this season, and that is enough
  // for a conflict.
  RatePeriod twin{NewID(), "", y26, "B", {}, "", {}, 5, 1, kT0, kT0};
  ExpectIs([&] { PricingInsertRatePeriod(ctx_, db(), a_, twin); }, ErrConflict, "same code in a season");

  for (const char* day : {"2026-07-01", "2026-07-02", "2026-07-05"}) {
    ClosureDay c{NewID(), "", D(day), {"AM"}, "", 1, kT0, kT0};
    InsertClosureDay(ctx_, db(), a_, c);
  }
  // Both ends of the range are included: 1 to 5 July finds all three days, 2 to 4 July only the
  // 2nd. A range whose end lies before its start is empty, not an error.
  EXPECT_EQ(PricingListClosureDays(ctx_, db(), a_, D("2026-07-01"), D("2026-07-05")).size(), 3u);
  EXPECT_EQ(PricingListClosureDays(ctx_, db(), a_, D("2026-07-02"), D("2026-07-04")).size(), 1u);
  EXPECT_TRUE(PricingListClosureDays(ctx_, db(), a_, D("2026-07-05"), D("2026-07-01")).empty());
  EXPECT_TRUE(PricingListClosureDays(ctx_, db(), b_, D("2026-07-01"), D("2026-07-05")).empty());
}

TEST_P(PricingRows, CatalogAndSpotReadsOfThePriceEngine) {
  // Sort order first, code second; inactive rows come back with their flag.
  for (std::string t : {"packs", "extras", "zones"}) {
    for (auto [code, order] : {std::pair{"C", 1}, {"B", 1}, {"A", 2}}) {
      if (t == "zones") {
        Put(t, "id, establishment_id, code, sort_order, assignment_mode, created_at, updated_at",
            {NewID(), a_.ID(), code, order, "seat", kT0, kT0});
      } else if (t == "extras") {
        Put(t, "id, establishment_id, code, sort_order, active, pricing_unit, created_at, updated_at",
            {NewID(), a_.ID(), code, order, std::string(code) != "B", "per_day", kT0, kT0});
      } else {
        Put(t, "id, establishment_id, code, sort_order, active, created_at, updated_at",
            {NewID(), a_.ID(), code, order, std::string(code) != "B", kT0, kT0});
      }
    }
  }
  AddPack(b_, "other");
  AddZone(b_, "other");
  // B and C share sort order 1 and are ordered by code; A has order 2 and comes last. The rows
  // named other belong to b_ and would show up here as an extra code.
  const std::vector<std::string> order{"B", "C", "A"};
  std::vector<std::string> packs, extras, zones;
  for (const auto& p : PricingListPacks(ctx_, db(), a_)) {
    packs.push_back(p.Code);
    EXPECT_EQ(p.Active, p.Code != "B") << p.Code;
    EXPECT_EQ(p.CreatedAt, kT0);
  }
  for (const auto& e : PricingListExtras(ctx_, db(), a_)) {
    extras.push_back(e.Code);
    EXPECT_EQ(e.Active, e.Code != "B") << e.Code;
    EXPECT_EQ(e.PricingUnit, "per_day");
  }
  for (const auto& z : PricingListZones(ctx_, db(), a_)) zones.push_back(z.Code);
  EXPECT_EQ(packs, order);
  EXPECT_EQ(extras, order);
  EXPECT_EQ(zones, order);
  // Only a pack and a zone were added to b_, so any extra returned here would have leaked from a_.
  EXPECT_TRUE(PricingListExtras(ctx_, db(), b_).empty());

  auto zone = AddZone(a_, "spots");
  auto s1 = AddSpot(a_, zone), s2 = AddSpot(a_, zone, false), s3 = AddSpot(a_, zone);
  map_.clear();
  auto foreign = AddSpot(b_, AddZone(b_, "spots"));
  std::vector<std::string> want{s1, s2};
  std::ranges::sort(want);
  std::vector<std::string> got;
  // The request mixes a repeated id, one from another establishment, one that does not exist and
  // one that is malformed. The last three are dropped without an error, the repeated one comes
  // back once, and the result is in id order whatever the order asked for. The inactive spot is
  // included with its flag.
  for (const auto& sp : PricingListSpotsByID(ctx_, db(), a_, {s2, foreign, s1, s2, NewID(), "not-an-id"})) {
    got.push_back(sp.ID);
    EXPECT_EQ(sp.ZoneID, zone);
    EXPECT_EQ(sp.Active, sp.ID != s2);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(PricingListSpotsByID(ctx_, db(), a_, {s3}).size(), 1u);
  // No ids means no spots, not all spots of the establishment.
  EXPECT_TRUE(PricingListSpotsByID(ctx_, db(), a_, {}).empty());
  EXPECT_TRUE(PricingListSpotsByID(ctx_, db(), b_, {s1}).empty());
}

TEST_P(PricingRows, InvalidScopeRunsNoStatement) {
  // A default-built scope names no establishment, and every call below has to refuse it.
  EstablishmentScope none;
  PriceRule rule;
  const std::function<void()> calls[] = {
      [&] { GetPriceRule(ctx_, db(), none, NewID()); },
      [&] { InsertPriceRule(ctx_, db(), none, rule); },
      [&] { UpdateAgreement(ctx_, db(), none, Agreement{}, 1); },
      [&] { DeleteFixedPrice(ctx_, db(), none, NewID()); },
      [&] { NextPriceRuleSeq(ctx_, db(), none); },
      [&] { GetPromoCodeByCode(ctx_, db(), none, "x"); },
      [&] { ListAgreements(ctx_, db(), none, std::nullopt, "", 0); },
      [&] { CountSeasonFixedPrices(ctx_, db(), none, NewID()); },
      [&] { PricingSeasonForDate(ctx_, db(), none, D("2026-07-01")); },
      [&] { PricingListClosureDays(ctx_, db(), none, D("2026-07-01"), D("2026-07-02")); },
      [&] { PricingListZones(ctx_, db(), none); },
      [&] { PricingListSpotsByID(ctx_, db(), none, {}); },
  };
  // The message must match exactly, without the operation prefix that other errors carry. The spot
  // read with an empty id list is refused too, so the scope check comes before any shortcut for
  // having nothing to look up.
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "store: invalid establishment scope");
    }
  }
}

// Runs each test of the fixture once per dialect that TestDialects returns, so the expectations
// above must hold on all of them.
INSTANTIATE_TEST_SUITE_P(Dialects, PricingRows, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store::pricingtest
