// The template editor: 36 views, versioned saves and resets with their audit rows, refused
// texts, the preview of the sample booking and the test to one's own address.
#include <gtest/gtest.h>

#include "core/freetext.h"
#include "domain/auth/auth.h"
#include "domain/notify/planning_fixture_testing.h"
#include "errors/testing.h"
#include "store/notify_messages.h"

namespace velmora::notify {
namespace {

using errors::ExpectIs;

// Runs f and returns the current version carried by the conflict it throws. Any other outcome
// reports a failure and returns -1, which matches none of the versions expected here, so the
// caller's comparison fails as well.
std::int64_t conflictVersion(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    if (auto* v = errors::As<configerr::VersionConflictError>(e)) return v->Current();
    ADD_FAILURE() << "not a version conflict: " << e.what();
    return -1;
  }
  ADD_FAILURE() << "no error";
  return -1;
}

// Both helpers act as the owner on the first establishment and default to the same template,
// booking_confirmed in Italian, so a Save and a Reset without further arguments move one version
// counter.
class Editor : public testing::PlanningFixture {
 protected:
  // Opening, closing and signature are constant, so two saves in a row can differ in the subject
  // alone. The audit test relies on this when it expects only "subject" among the changed fields.
  TemplateView Save(std::optional<std::int64_t> expected, std::string subject = "Ciao {nome}",
                    std::string kind = "booking_confirmed", std::string locale = "it") {
    return svc_->UpdateEmailTemplate(ctx_, &owner_, est_.ID(), kind, expected, locale, subject, "Benvenuta {nome}.",
                                     "A presto", "Lo staff");
  }
  TemplateView Reset(std::optional<std::int64_t> expected) {
    return svc_->ResetEmailTemplate(ctx_, &owner_, est_.ID(), "booking_confirmed", expected, "it");
  }
};

TEST_P(Editor, ListsThirtySixBuiltInViewsInTheFixedOrder) {
  auto views = svc_->ListEmailTemplates(ctx_, &viewer_, est_.ID());
  // A fatal assertion, because the fixed indexes below would otherwise read past the end of a
  // shorter list.
  ASSERT_EQ(views.size(), 36u);
  const std::vector<std::string> first = {views[0].Locale, views[1].Locale, views[2].Locale, views[3].Locale};
  EXPECT_EQ(first, (std::vector<std::string>{"it", "en", "de", "fr"}));
  EXPECT_EQ(views[0].Kind, "booking_confirmed");
  EXPECT_EQ(views[35].Kind, "day_before_reminder");
  // A template nobody has changed reads as version 0, with no update time and its texts equal to
  // the defaults.
  for (const auto& v : views) {
    EXPECT_FALSE(v.Customized);
    EXPECT_EQ(v.Version, 0);
    EXPECT_FALSE(v.UpdatedAt);
    EXPECT_EQ(v.Texts, v.Defaults);
    EXPECT_FALSE(v.Defaults.Subject.empty()) << v.Kind << "/" << v.Locale;
  }
  // With four locales to a kind, index 32 is 8 × 4, the start of the ninth and last kind, and
  // index 28 the start of the eighth.
  EXPECT_EQ(views[32].FixedBlocks, (std::vector<std::string>{"summary", "qr", "manage_button"}));
  EXPECT_EQ(views[28].FixedBlocks, (std::vector<std::string>{"balance_notice", "summary", "manage_button"}));

  // Each pair has one part that the editor refuses: the kind in the first and third, the locale in
  // the second. All end in the same error.
  for (const auto& [kind, locale] : std::vector<std::pair<std::string, std::string>>{
           {"manager_new_booking", "it"}, {"booking_confirmed", "es"}, {"test", "it"}}) {
    ExpectIs([&] { svc_->GetEmailTemplate(ctx_, &viewer_, est_.ID(), kind, locale); }, ErrEmailTemplate);
  }
  ExpectIs([&] { svc_->ListEmailTemplates(ctx_, &viewer_, store::NewID()); }, ErrEstablishment);
}

// The steps depend on each other: every expected version is the one left by the step before, and
// the audit rows at the end are read in the same order.
TEST_P(Editor, SavesAndResetsAreVersionedAndAudited) {
  // Without a stored row the current version counts as 0. Expecting 3 therefore conflicts and
  // reports 0, and the next save has to expect 0.
  EXPECT_EQ(conflictVersion([&] { Save(3); }), 0);
  auto v1 = Save(0);
  EXPECT_EQ(v1.Version, 1);
  EXPECT_TRUE(v1.Customized);
  EXPECT_EQ(v1.Texts.Subject, "Ciao {nome}");
  EXPECT_EQ(Save(1, "Ciao di nuovo").Version, 2);
  // At version 2 both older numbers conflict, including 0: expecting an untouched template does
  // not overwrite a changed one.
  EXPECT_EQ(conflictVersion([&] { Save(1); }), 2);
  EXPECT_EQ(conflictVersion([&] { Save(0); }), 2);
  EXPECT_EQ(svc_->GetEmailTemplate(ctx_, &viewer_, est_.ID(), "booking_confirmed", "it").Texts.Subject,
            "Ciao di nuovo");

  // A reset moves the version on from 2 to 3 instead of returning it to 0, so an editor still
  // holding version 2 gets a conflict afterwards. The update time stays set although the texts are
  // the defaults again.
  auto reset = Reset(2);
  EXPECT_EQ(reset.Version, 3);
  EXPECT_FALSE(reset.Customized);
  EXPECT_EQ(reset.Texts, reset.Defaults);
  EXPECT_TRUE(reset.UpdatedAt);
  EXPECT_EQ(Reset(std::nullopt).Version, 3);  // a restored template stays as it is
  // The expected version is checked even when there is nothing left to restore: 2 conflicts at
  // version 3, while the nullopt above skips the comparison.
  EXPECT_EQ(conflictVersion([&] { Reset(2); }), 3);
  auto v4 = Save(3);
  EXPECT_EQ(v4.Version, 4);
  EXPECT_TRUE(v4.Customized);
  // The real messages' texts follow.
  EXPECT_EQ(svc_->textsFor(ctx_, db(), est_, "booking_confirmed", "it").Subject, "Ciao {nome}");
  // An override belongs to one kind and one locale, so saving the Italian text leaves the English
  // one at its default.
  EXPECT_EQ(svc_->textsFor(ctx_, db(), est_, "booking_confirmed", "en"), defaultTexts("booking_confirmed", "en"));

  // A template never changed resets to version 0 without a row or an audit entry.
  EXPECT_EQ(svc_->ResetEmailTemplate(ctx_, &owner_, est_.ID(), "manage_link", 0, "de").Version, 0);

  auto audit = AuditRows();
  // Four rows stand for three saves and one effective reset. The conflicts, the repeated reset and
  // the reset of the untouched template add none.
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0].Action, "notify.email_template_updated");
  // The first save differs from the built-in texts in all four fields, so all four are listed. The
  // diff names the fields but does not hold their texts.
  EXPECT_EQ(audit[0].Diff, nlohmann::json({{"kind", "booking_confirmed"},
                                           {"locale", "it"},
                                           {"fields", {"subject", "opening", "closing", "signature"}},
                                           {"version", 1}}));
  EXPECT_EQ(audit[1].Diff["fields"], nlohmann::json({"subject"}));
  EXPECT_EQ(audit[2].Action, "notify.email_template_reset");
  EXPECT_EQ(audit[2].Diff, nlohmann::json({{"kind", "booking_confirmed"}, {"locale", "it"}, {"version", 3}}));
  EXPECT_EQ(audit[3].Diff["version"], 4);

  // The expected version 4 is the current one, so the refusal comes from the viewer's rights and
  // not from a conflict.
  ExpectIs([&] { svc_->UpdateEmailTemplate(ctx_, &viewer_, est_.ID(), "booking_confirmed", 4, "it", "x", "", "", ""); },
           auth::ErrForbidden);
}

// The subject fails for its line break and the opening for a placeholder that is not accepted. The
// empty closing and signature pass, so exactly two fields are reported, in form order.
TEST_P(Editor, InvalidTextsAreRefusedFieldByFieldAndNothingIsStored) {
  try {
    svc_->UpdateEmailTemplate(ctx_, &owner_, est_.ID(), "booking_confirmed", 0, "it", "Riga uno\nRiga due",
                              "Ciao {email}", "", "");
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    auto* t = errors::As<TemplateError>(e);
    // Ends the test on another kind of exception, before the null pointer would be dereferenced.
    ASSERT_NE(t, nullptr) << e.what();
    std::vector<std::string> fields;
    for (const auto& f : t->Fields()) fields.push_back(f.Field);
    EXPECT_EQ(fields, (std::vector<std::string>{"subject", "opening"}));
  }
  // A preview checks texts like a save does. Here the empty subject is at fault, since the other
  // three fields may be empty.
  EXPECT_THROW(svc_->PreviewEmailTemplate(ctx_, &viewer_, est_.ID(), "booking_confirmed", "it", "", "", "", ""),
               TemplateError);
  EXPECT_TRUE(store::ListTemplateOverrides(ctx_, db(), est_).empty());
  EXPECT_TRUE(AuditRows().empty());
}

// U+202E and U+2066 change the direction in which the following text is displayed. The
// placeholders used beside them are valid, so the controls are the only reason for refusal, and
// the empty closing is missing from the errors.
TEST_P(Editor, DirectionControlsAreRefusedAsInEveryOtherText) {
  try {
    svc_->UpdateEmailTemplate(ctx_, &owner_, est_.ID(), "booking_confirmed", 0, "it", "Conferma \u202E{codice}",
                              "Ciao \u2066{nome}", "", "Lo staff\u202E");
    ADD_FAILURE() << "accepted";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{{"subject", kControlCharsMessage},
                                                             {"opening", kControlCharsMessage},
                                                             {"signature", kControlCharsMessage}}));
  }
  EXPECT_TRUE(store::ListTemplateOverrides(ctx_, db(), est_).empty());
  EXPECT_THROW(svc_->PreviewEmailTemplate(ctx_, &viewer_, est_.ID(), "booking_confirmed", "it", "Ok\u2066", "", "", ""),
               TemplateError);
}

TEST_P(Editor, PreviewsRenderTheSampleBookingWithInlineImages) {
  // The clock is set because the sample booking's code depends on it. Both dates in this test lie
  // in December 2025, yet the second code carries 2026, so the year is not simply the current one.
  clock_->Set(*ParseRFC3339("2025-12-10T10:00:00Z"));
  auto p = svc_->PreviewEmailTemplate(ctx_, &viewer_, est_.ID(), "day_before_reminder", "it", "Domani {codice}",
                                      "Ciao {nome}, a domani a {stabilimento}.", "", "");
  EXPECT_EQ(p.Subject, "Domani PROVA-2025-000123");
  // A browser can show data: images directly, whereas cid: references resolve only against the
  // parts of a real mail.
  EXPECT_NE(p.HTML.find("data:image/png;base64,"), std::string::npos);
  EXPECT_EQ(p.HTML.find("cid:"), std::string::npos);
  // The link ends in a constant run of 43 letters, not in the token of a stored booking.
  EXPECT_NE(p.HTML.find("/b/lido/m/" + std::string(43, 'x')), std::string::npos);
  EXPECT_NE(p.Text.find("A12"), std::string::npos);
  EXPECT_NE(p.Text.find("Bagno lido"), std::string::npos);

  clock_->Set(*ParseRFC3339("2025-12-20T10:00:00Z"));
  auto cancelled = svc_->PreviewEmailTemplate(ctx_, &viewer_, est_.ID(), "booking_cancelled", "en", "Sorry {codice}",
                                              "", "", "");
  EXPECT_EQ(cancelled.Subject, "Sorry PROVA-2026-000123");
  // The cancellation, unlike the reminder, is rendered without that link.
  EXPECT_EQ(cancelled.HTML.find("/m/"), std::string::npos);
  EXPECT_EQ(Messages(est_), 0);
  EXPECT_TRUE(store::ListTemplateOverrides(ctx_, db(), est_).empty());
}

// What happens to a refused request's money is the system's own block: listed as fixed and shown
// in the preview beside the texts being edited, whose closing stays as typed. With the built-in
// closing the preview shows what a guest receives: the block, and no second promise.
TEST_P(Editor, TheRejectionsMoneyBlockIsFixedAndPreviewed) {
  const auto v = svc_->GetEmailTemplate(ctx_, &viewer_, est_.ID(), "booking_rejected", "it");
  EXPECT_EQ(v.FixedBlocks, std::vector<std::string>{"money_notice"});
  // A no-break space separates amount and symbol, as formatMoney writes it for Italian. An
  // ordinary space here would make the search fail.
  const std::string block =
      "Ti rimborsiamo sulla carta i 60,00\u00A0€ pagati online: l'accredito può richiedere alcuni giorni lavorativi.";
  auto own = svc_->PreviewEmailTemplate(ctx_, &viewer_, est_.ID(), "booking_rejected", "it", "No {codice}",
                                        "Ciao {nome}.", "A presto, lo staff.", "");
  EXPECT_NE(own.Text.find(block), std::string::npos) << own.Text;
  EXPECT_NE(own.Text.find("A presto, lo staff."), std::string::npos) << own.Text;
  // The built-in wording is passed back unchanged, as an editor does when nothing has been typed.
  auto builtin = svc_->PreviewEmailTemplate(ctx_, &viewer_, est_.ID(), "booking_rejected", "it", v.Defaults.Subject,
                                            v.Defaults.Opening, v.Defaults.Closing, v.Defaults.Signature);
  EXPECT_NE(builtin.Text.find(block), std::string::npos) << builtin.Text;
  EXPECT_NE(builtin.Text.find("Se vuoi, puoi scegliere altre date"), std::string::npos) << builtin.Text;
  EXPECT_EQ(builtin.Text.find("ti saranno restituiti"), std::string::npos) << builtin.Text;
}

// Two identical requests must give two messages: tests are not merged as duplicates.
TEST_P(Editor, ATestGoesToTheCallersOwnAddressEachTime) {
  auto user = owner_;
  user.Email = "owner@example.com";
  auto a = svc_->SendEmailTemplateTest(ctx_, &user, est_.ID(), "refund_issued", "en", " Refund ", "", "", "");
  auto b = svc_->SendEmailTemplateTest(ctx_, &user, est_.ID(), "refund_issued", "en", " Refund ", "", "", "");
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(a.Template, "template_test");
  EXPECT_EQ(a.Locale, "en");
  EXPECT_EQ(svc_->recipient(a), "owner@example.com");
  // The unsaved texts travel in the payload together with the kind, because nothing is stored for
  // them. The subject is trimmed from " Refund " to "Refund", and empty fields are kept as empty
  // strings.
  EXPECT_EQ(nlohmann::json::parse(a.Payload.Text()),
            nlohmann::json({{"kind", "refund_issued"}, {"subject", "Refund"}, {"opening", ""}, {"closing", ""},
                            {"signature", ""}}));
  // Queueing also leaves a wake signal behind, which TakeWake collects.
  EXPECT_TRUE(svc_->TakeWake());
  EXPECT_EQ(AuditRows().at(0).Action, "notify.email_template_test_queued");

  // The key holds the configure scope for this very establishment, so it can fail only for lack of
  // an address. An email made of blanks counts as none.
  auth::Principal key;
  key.Kind = std::string(auth::KindAPIKey);
  key.APIKeyID = store::NewID();
  key.APIKeyEstablishmentID = est_.ID();
  key.APIKeyOrganizationID = org_.ID;
  key.Scopes = {"establishment.configure"};
  auto no_email = owner_;
  no_email.Email = "  ";
  for (const auto* p : {&key, &no_email}) {
    ExpectIs([&] { svc_->SendEmailTemplateTest(ctx_, p, est_.ID(), "refund_issued", "en", "x", "", "", ""); },
             ErrUserNoEmail);
  }
  // Still the two messages from above: the refused calls queued nothing.
  EXPECT_EQ(Messages(est_), 2);
}

// Runs every test once for each dialect returned. The leading colons are needed because plain
// testing means velmora::notify::testing here.
INSTANTIATE_TEST_SUITE_P(Dialects, Editor, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::notify
