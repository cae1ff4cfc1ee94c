// Changes from the manage area: a new stay over the real booking service, season-pass days given
// back through a stand-in pass service.
#include "domain/checkout/manage_real_fixture_testing.h"
#include "domain/policy/validate.h"

namespace velmora::checkout {
namespace {

using testing::D;
using testing::kToken;

// Books one confirmed day, 10 July, as seen from 1 July. Changes are allowed until three days
// before for a fee of 500, so the last day for a change is 7 July.
class ManageModify : public testing::RealManage {
 protected:
  void SetUp() override {
    RealManage::SetUp();
    if (IsSkipped()) return;
    Today("2026-07-01");
    auto in = Request(spot_, "2026-07-10", "2026-07-10");
    in.Status = "confirmed";
    const auto id = bookings_->Create(ctx_, &owner_, est(), in).Booking.ID;
    SetPolicy(id, {{"modification", {{"allowed_until_days_before", 3}, {"fee", 500}}}});
    // Read after SetPolicy, so that booked_ holds the stored row, version included, that the tests
    // compare with.
    booked_ = Get(id);
    LinkTo(id, kToken);
  }

  // Builds a complete selection for a one-day stay with the fixture's own pack and spot, so a test
  // can spoil one field and know which check answers.
  ModifyInput MoveTo(const char* day, bool dry_run) {
    ModifyInput in;
    in.Selection.StartsOn = in.Selection.EndsOn = D(day);
    in.Selection.Slots = "FULL";
    in.Selection.Lines = {{.PackID = pack_.ID, .SpotID = spot_}};
    in.DryRun = dry_run;
    return in;
  }
  ModifyOutcome Modify(const ModifyInput& in, std::optional<std::int64_t> expected = std::nullopt) {
    return checkout_->ManageModify(ctx_, slug(), kToken, expected, in);
  }

  store::Booking booked_;
};

// Takes one booking through a preview, a stale version and a real change, checking the stored row
// after each step.
TEST_P(ManageModify, DryRunPreviewsAndAnAppliedChangeRefreshesTheView) {
  const ModifyOutcome dry = Modify(MoveTo("2026-07-12", true));
  EXPECT_FALSE(dry.Result.Applied);
  // On 1 July the deadline of 7 July has not passed, so the fee of the rules is reported.
  EXPECT_EQ(dry.Fee, 500);
  ASSERT_TRUE(dry.Quote);
  EXPECT_EQ(dry.Quote->Total, dry.Result.NewTotal);
  EXPECT_TRUE(dry.Violations.empty());
  // The refreshed view belongs to an applied change; a preview leaves it unset.
  EXPECT_FALSE(dry.Managed);
  EXPECT_EQ(Get(booked_.ID).StartsOn, D("2026-07-10"));

  // One above the stored version stands for a customer whose page is out of step. The change must
  // fail as a whole and leave the date as it was.
  EXPECT_THROW(Modify(MoveTo("2026-07-12", false), booked_.Version + 1), configerr::VersionConflictError);
  EXPECT_EQ(Get(booked_.ID).StartsOn, D("2026-07-10"));

  const ModifyOutcome done = Modify(MoveTo("2026-07-12", false), booked_.Version);
  EXPECT_TRUE(done.Result.Applied);
  ASSERT_TRUE(done.Managed);
  EXPECT_EQ(done.Managed->Booking.Booking.StartsOn, D("2026-07-12"));
  EXPECT_EQ(done.Managed->Link.ID, "link-1");
  EXPECT_TRUE(done.Quote);
  EXPECT_EQ(Get(booked_.ID).StartsOn, D("2026-07-12"));
  // The view is read after the write, so it must carry the new version, which the customer's next
  // change has to send.
  EXPECT_EQ(Get(booked_.ID).Version, done.Managed->Booking.Booking.Version);
}

TEST_P(ManageModify, PastTheDeadlineADryRunReportsTheViolationAndARealChangeIsRefused) {
  // Two days are left before 10 July and the rules ask for three, so the change is late.
  Today("2026-07-08");
  const ModifyOutcome dry = Modify(MoveTo("2026-07-12", true));
  EXPECT_FALSE(dry.Result.Applied);
  // The rules name a fee of 500, yet a refused change reports none.
  EXPECT_EQ(dry.Fee, 0);
  ASSERT_EQ(dry.Violations.size(), 1u);
  EXPECT_EQ(dry.Violations[0].Code, policy::CodeModificationNotAllowed);
  // The violation left no result from the booking service, so the detail and both totals are those
  // of the current booking.
  EXPECT_EQ(dry.Result.Detail.Booking.ID, booked_.ID);
  EXPECT_EQ(dry.Result.PreviousTotal, booked_.TotalAmount);
  EXPECT_EQ(dry.Result.NewTotal, booked_.TotalAmount);
  EXPECT_TRUE(dry.Quote);

  // Without the dry run the same violation is thrown, and the stored stay must not move.
  errors::ExpectIs([&] { Modify(MoveTo("2026-07-12", false)); }, policy::ErrViolation);
  EXPECT_EQ(Get(booked_.ID).StartsOn, D("2026-07-10"));
}

TEST_P(ManageModify, TheSelectionIsCheckedBeforeTheBookingService) {
  auto in = MoveTo("2026-07-12", false);
  // An unknown pack gives a field error with the index of its line, which shows that the catalogue
  // check answered.
  in.Selection.Lines[0].PackID = "no-such-pack";
  EXPECT_EQ(pricingcfg::FieldsOf([&] { Modify(in); }),
            (std::vector<configerr::FieldError>{{"lines[0].pack_id", "Pacchetto non disponibile online."}}));
  // 43 characters is the length of a valid token, so this one passes for its shape and fails
  // because no link has it.
  errors::ExpectIs([&] { checkout_->ManageModify(ctx_, slug(), std::string(43, 'x'), std::nullopt, MoveTo("2026-07-12", true)); },
                   ErrLinkNotFound);
}

// Records the releases asked and answers one row per day.
class FakePasses : public SeasonPasses {
 public:
  std::vector<store::SeasonRelease> PreviewReleaseAsCustomer(const Context&, const audit::Actor& actor,
                                                             const store::EstablishmentScope&, std::string_view,
                                                             const pass::ReleaseInput& in) const override {
    return answer("preview", actor, in);
  }
  std::vector<store::SeasonRelease> ReleaseAsCustomer(const Context&, const audit::Actor& actor,
                                                      const store::EstablishmentScope&, std::string_view,
                                                      const pass::ReleaseInput& in) const override {
    return answer("release", actor, in);
  }
  // The interface methods are const, so what they record has to be mutable.
  mutable std::vector<std::pair<std::string, pass::ReleaseInput>> Calls;
  mutable audit::Actor Actor;

 private:
  std::vector<store::SeasonRelease> answer(std::string call, const audit::Actor& actor,
                                           const pass::ReleaseInput& in) const {
    Calls.emplace_back(std::move(call), in);
    Actor = actor;
    std::vector<store::SeasonRelease> out;
    // Rows come from the listed dates alone. A request with just a range gets an empty answer,
    // which the last test relies on.
    for (const auto& day : in.Dates) out.push_back({.Date = day});
    return out;
  }
};

class ManageRelease : public testing::ManageArea {
 protected:
  void SetUp() override {
    ManageArea::SetUp();
    if (IsSkipped()) return;
    bookings_->Detail.Booking.IsSeasonPass = true;
    // Copies the dependencies of the base service, so both services share the same bookings, links
    // and settings and differ only in Passes.
    Deps d = svc_->Dependencies();
    d.Passes = passes_;
    with_passes_ = std::make_shared<Service>(std::move(d));
  }

  // Dry run is the default here, so a test has to ask for a real release.
  static checkout::ReleaseInput Days(std::vector<std::pair<const char*, const char*>> days, bool dry_run = true) {
    checkout::ReleaseInput in;
    for (auto [day, slots] : days) in.Days.push_back({D(day), slots});
    in.DryRun = dry_run;
    return in;
  }
  ReleaseOutcome Release(const checkout::ReleaseInput& in) {
    return with_passes_->ManageRelease(ctx_, "sole", kToken, in);
  }

  std::shared_ptr<FakePasses> passes_ = std::make_shared<FakePasses>();
  std::shared_ptr<Service> with_passes_;
};

TEST_P(ManageRelease, OnlyASeasonPassWithThePassServiceMayGiveDaysBack) {
  const auto in = Days({{"2026-07-10", "FULL"}});
  // The booking is a season pass here, so the refusal is due to the absent pass service. The next
  // case turns this round: the service is there but the booking is no pass.
  errors::ExpectIs([&] { svc_->ManageRelease(ctx_, "sole", kToken, in); }, pass::ErrCustomerReleaseNotAllowed);
  bookings_->Detail.Booking.IsSeasonPass = false;
  errors::ExpectIs([&] { Release(in); }, pass::ErrCustomerReleaseNotAllowed);
  EXPECT_TRUE(passes_->Calls.empty());
}

TEST_P(ManageRelease, DaysAndSlotsAreCheckedFirstErrorOnly) {
  std::vector<std::pair<const char*, const char*>> many;
  std::vector<std::string> dates;
  // 121 days is one more than the limit.
  for (int i = 0; i < 121; ++i) dates.push_back(D("2026-06-01").AddDays(i).String());
  // The pointers are taken in a second loop, once dates has stopped growing. Growth may move the
  // strings and would leave earlier pointers dangling. dates must also outlive many.
  for (const auto& d : dates) many.emplace_back(d.c_str(), "FULL");
  // The listed day says AM and the range PM, which may not be mixed in one request.
  auto ranged = Days({{"2026-07-10", "AM"}});
  ranged.Range = pass::ReleaseRange{D("2026-07-11"), D("2026-07-20"), std::nullopt};
  ranged.RangeSlots = "PM";
  struct Case {
    const char* name;
    checkout::ReleaseInput in;
    configerr::FieldError want;
  } cases[] = {
      {"none", Days({}), {"days", "Indica da 1 a 120 giorni."}},
      {"121 days", Days(many), {"days", "Indica da 1 a 120 giorni."}},
      {"second day's slot", Days({{"2026-07-10", "AM"}, {"2026-07-11", "PM"}, {"2026-07-12", "FULL"}}),
       {"days[1].slots", "Usa la stessa fascia per tutti i giorni della richiesta."}},
      {"range slot", ranged, {"range.slots", "Usa la stessa fascia per tutti i giorni della richiesta."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is compared, so a second error would fail the case. In the slot case both the
    // second and the third day differ, and days[1] alone is reported.
    EXPECT_EQ(FieldsOf([&] { Release(c.in); }), std::vector<configerr::FieldError>{c.want});
  }
  // The checks come before the pass service, so not even a preview was asked for.
  EXPECT_TRUE(passes_->Calls.empty());
}

TEST_P(ManageRelease, DryRunPreviewsAndAReleaseRefreshesTheView) {
  const ReleaseOutcome dry = Release(Days({{"2026-07-10", "AM"}, {"2026-07-11", "AM"}}));
  EXPECT_FALSE(dry.Applied);
  EXPECT_EQ(dry.Released.size(), 2u);
  EXPECT_EQ(dry.Credit, 0);
  EXPECT_FALSE(dry.Managed);
  ASSERT_EQ(passes_->Calls.size(), 1u);
  EXPECT_EQ(passes_->Calls[0].first, "preview");
  // The days arrive in the order given, with their common slot stated once for the request.
  EXPECT_EQ(passes_->Calls[0].second.Dates, (std::vector<Date>{D("2026-07-10"), D("2026-07-11")}));
  EXPECT_EQ(passes_->Calls[0].second.Slots, "AM");
  // The pass service must see the customer, known by the id of the link, as the one who acts.
  EXPECT_EQ(passes_->Actor.Type, "customer");
  EXPECT_EQ(passes_->Actor.ID, "link-1");

  // Only a range: its slots are the request's.
  checkout::ReleaseInput range;
  range.Range = pass::ReleaseRange{D("2026-07-11"), D("2026-07-20"), std::vector<int>{6, 7}};
  range.RangeSlots = "PM";
  range.DryRun = false;
  const ReleaseOutcome done = Release(range);
  EXPECT_TRUE(done.Applied);
  EXPECT_TRUE(done.Released.empty());
  EXPECT_TRUE(done.Managed);
  ASSERT_EQ(passes_->Calls.size(), 2u);
  EXPECT_EQ(passes_->Calls[1].first, "release");
  EXPECT_EQ(passes_->Calls[1].second.Slots, "PM");
  ASSERT_TRUE(passes_->Calls[1].second.Range);
  EXPECT_EQ(passes_->Calls[1].second.Range->To, D("2026-07-20"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ManageModify, ::testing::ValuesIn(store::TestDialects()));
INSTANTIATE_TEST_SUITE_P(Dialects, ManageRelease, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::checkout
