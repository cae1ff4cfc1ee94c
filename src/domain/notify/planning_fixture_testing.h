/*
 * Gives tests a notification service whose e-mail settings sit in a plain struct that they can
 * edit at any time. The fixture shares one settings object with the service, so an edit takes
 * effect without a rebuild. Tests then read the message log back through the queue helpers, which
 * use the service itself to unseal the recipients.
 */
#pragma once
// The notification world with e-mail settings the test chooses (every switch on at first) and
// a few readers of the queue.
#include <memory>
#include <string>
#include <vector>

#include "domain/notify/fixture_testing.h"

namespace velmora::notify::testing {

class SettingsStub : public Settings {
 public:
  EmailConfig cfg;
  // Answers with a copy of cfg for any establishment and never with nullopt, so settings that are
  // absent altogether cannot be simulated here.
  std::optional<EmailConfig> EmailConfigFor(const Context&, store::Querier&,
                                            const store::EstablishmentScope&) const override {
    return cfg;
  }
};

class PlanningFixture : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (IsSkipped()) return;
    settings_->cfg.Manager = "staff@lido.example";
    auto d = NewDeps();
    d.Settings = settings_;
    svc_ = std::make_unique<Service>(std::move(d));
  }

  struct Queued {
    std::string Template;
    std::string DedupeKey;
    std::string Status;
    std::optional<std::string> CustomerID;
    nlohmann::json Payload;
    std::string Recipient;  // unsealed; empty once wiped
  };
  // Rows come in id order. The message handed to the service carries only the establishment and
  // the sealed address; a NULL address is not unsealed and reads as an empty string.
  std::vector<Queued> Queue(const store::EstablishmentScope& s) {
    std::vector<Queued> out;
    auto rows = db().Query(ctx_,
                           "SELECT template, dedupe_key, status, customer_id, payload, recipient_enc, establishment_id "
                           "FROM message_log WHERE establishment_id = $1 ORDER BY id",
                           {s.ID()});
    while (auto r = rows.Next()) {
      store::Message m;
      m.EstablishmentID = r->Get<std::string>(6);
      m.RecipientEnc = r->Get<std::optional<std::string>>(5);
      out.push_back({r->Get<std::string>(0), r->Get<std::string>(1), r->Get<std::string>(2),
                     r->Get<std::optional<std::string>>(3), nlohmann::json::parse(r->Get<std::string>(4)),
                     m.RecipientEnc ? svc_->recipient(m) : std::string()});
    }
    return out;
  }
  // Lists the template of each queued message in the same order, repeats included.
  std::vector<std::string> Kinds(const store::EstablishmentScope& s) {
    std::vector<std::string> out;
    for (const auto& q : Queue(s)) out.push_back(q.Template);
    return out;
  }

  std::shared_ptr<SettingsStub> settings_ = std::make_shared<SettingsStub>();
};

}  // namespace velmora::notify::testing
