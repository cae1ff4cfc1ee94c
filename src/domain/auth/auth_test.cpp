/*
 * Checks the role table, access decisions, scopes, audit actors, the context round trip and the
 * rate-limit text, all in memory without a database. Principals are built by hand, so each test
 * sets just the fields that the function under test reads.
 */
#include "domain/auth/auth.h"

#include <gtest/gtest.h>

namespace velmora::auth {
namespace {

Principal User(std::vector<Grant> grants) {
  Principal p;
  p.Kind = "user";
  p.UserID = "u1";
  p.Grants = std::move(grants);
  return p;
}

TEST(Roles, TableAndValidity) {
  EXPECT_EQ(RolePermissions("owner").size(), 9u);
  EXPECT_EQ(RolePermissions("cashier"),
            (std::vector<Permission>{"bookings.write", "cash.operate", "operations.run", "bookings.read"}));
  EXPECT_EQ(RolePermissions("viewer"), (std::vector<Permission>{"bookings.read", "reports.read"}));
  // Role names are case-sensitive; an unknown one yields an empty list, not an error.
  EXPECT_TRUE(RolePermissions("Owner").empty());
  EXPECT_TRUE(ValidRole("beach_staff"));
  EXPECT_FALSE(ValidRole("Owner"));
  EXPECT_TRUE(ValidPermission("refunds.issue"));
  EXPECT_FALSE(ValidPermission("refunds"));
  EXPECT_FALSE(RoleHas("manager", "users.manage"));
  EXPECT_TRUE(RoleHas("manager", "establishment.configure"));
}

TEST(Can, OrganisationWideAndEstablishmentGrants) {
  // On E1 both grants apply and the manager one adds bookings.write; on E2 only the
  // organisation-wide viewer grant is left.
  auto p = User({{"org", "", "viewer"}, {"org", "E1", "manager"}});
  EXPECT_TRUE(Can(&p, "E1", "org", "bookings.write"));
  EXPECT_FALSE(Can(&p, "E2", "org", "bookings.write"));
  EXPECT_TRUE(Can(&p, "E2", "org", "reports.read"));
  // A grant of another organisation never counts, even for a matching establishment id.
  EXPECT_FALSE(Can(&p, "E1", "other", "bookings.read"));
  EXPECT_FALSE(Can(&p, "", "org", "reports.read"));
  // A pending enrolment blocks even what the grants allowed a moment ago.
  p.TOTPEnrolmentRequired = true;
  EXPECT_FALSE(Can(&p, "E1", "org", "bookings.read"));
  EXPECT_FALSE(Can(nullptr, "E1", "org", "bookings.read"));
}

TEST(Can, APIKeyOnlyItsEstablishmentAndScopes) {
  Principal k;
  k.Kind = "api_key";
  k.APIKeyID = "k1";
  k.APIKeyEstablishmentID = "E1";
  k.Scopes = {"bookings.read"};
  // The organisation id is ignored for a key, so any text passes when establishment and scope
  // match.
  EXPECT_TRUE(Can(&k, "E1", "whatever", "bookings.read"));
  EXPECT_FALSE(Can(&k, "E1", "", "bookings.write"));
  EXPECT_FALSE(Can(&k, "E2", "", "bookings.read"));
  EXPECT_EQ(k.ID(), "api_key:k1");
  auto s = ScopeOf(&k);
  EXPECT_TRUE(s.OrganizationIDs.empty());
  EXPECT_EQ(s.EstablishmentIDs, std::vector<std::string>{"E1"});
  EXPECT_EQ(ActorOf(&k, "10.0.0.1").Type, "api_key");
}

TEST(Principal, ScopeActorAndContext) {
  // The second organisation-wide grant on o1 must not repeat the id, while E1 stays listed
  // although o1 already covers it.
  auto p = User({{"o1", "", "owner"}, {"o1", "E1", "viewer"}, {"o1", "", "viewer"}, {"o2", "E9", "cashier"}});
  auto s = ScopeOf(&p);
  EXPECT_EQ(s.OrganizationIDs, std::vector<std::string>{"o1"});
  EXPECT_EQ(s.EstablishmentIDs, (std::vector<std::string>{"E1", "E9"}));
  EXPECT_TRUE(p.HasRole("cashier"));
  EXPECT_FALSE(p.HasRole("manager"));
  EXPECT_EQ(p.ID(), "user:u1");

  auto none = ScopeOf(nullptr);
  EXPECT_TRUE(none.OrganizationIDs.empty() && none.EstablishmentIDs.empty());
  // No principal means the system acts, but the client address is still kept.
  auto sys = ActorOf(nullptr, "1.2.3.4");
  EXPECT_EQ(sys.Type, "system");
  EXPECT_EQ(sys.ID, "");
  EXPECT_EQ(sys.IP, "1.2.3.4");

  auto ctx = WithPrincipal(Context::Background(), std::make_shared<Principal>(p));
  ASSERT_TRUE(PrincipalFrom(ctx));
  EXPECT_EQ(PrincipalFrom(ctx)->UserID, "u1");
  // A context that never received a principal gives null instead of throwing.
  EXPECT_FALSE(PrincipalFrom(Context::Background()));
}

TEST(RateLimitError, TextRoundsToWholeSecondsAndMatches) {
  // 899.6 s rounds up to 900; cutting off the fraction would give "14m59s".
  RateLimitError e(std::chrono::milliseconds(899600));
  EXPECT_STREQ(e.what(), "auth: too many attempts, retry after 15m0s");
  EXPECT_TRUE(errors::Is(e, ErrTooManyAttempts));
  EXPECT_STREQ(RateLimitError(std::chrono::seconds(45)).what(), "auth: too many attempts, retry after 45s");
  EXPECT_STREQ(RateLimitError(std::chrono::hours(1)).what(), "auth: too many attempts, retry after 1h0m0s");
}

}  // namespace
}  // namespace velmora::auth
