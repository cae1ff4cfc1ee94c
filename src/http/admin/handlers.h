/*
 * Declares the object that answers the panel's HTTP operations: shared pointers to the domain
 * services, and overrides of the virtual functions in the generated api::Unimplemented bases. A
 * request arrives as a virtual call on one of those bases with its path ids and typed parameters
 * already split out, and the override answers through the ResponseWriter. The object is shared by
 * the requests and not changed while serving, so whatever must last from one request to the next
 * belongs behind a service. Forward declarations are enough for the pointers and reference
 * parameters here; code that calls a service needs its full header.
 */
#pragma once
// The administrative API under /api/admin/v1: one method per operation, on sets built at start
// and only read afterwards; the printing area has its own (printing_handlers.h). Operations not written yet answer "not_implemented" from the
// generated base.
#include <memory>

#include "core/log.h"
#include "http/admin/kit.h"
#include "http/api/contract/server.h"

namespace velmora {
namespace auth { class Service; }
namespace establishment { class Service; }
namespace team { class Service; }
namespace season { class Service; }
namespace catalog { class Service; }
namespace beachmap { class Service; }
namespace agreements { class Service; }
namespace customer { class Service; }
namespace credit { class Service; }
namespace partner { class Service; struct View; }
namespace pricingcfg { class Service; class PolicyService; }
namespace findspot { class Service; }
namespace inventory { class Service; }
namespace booking { class Service; }
namespace payment { class Service; }
// cash desk
namespace cash { class Service; }
namespace fiscal { class Service; }
// online payments: reconciliation
namespace gateway { class Service; }

// guaranteed refunds
namespace refund { class Service; }

namespace pass { class Service; }

namespace fiscalbridge { class Service; }
namespace device { class Service; }
namespace apikey { class Service; }
namespace meta { class Service; }
namespace webhook { class Service; }
namespace update { class Service; }
namespace rollover { class Service; }
namespace setup { class Service; }
// renewals
namespace renewal { class Service; }
namespace waitlist { class Service; }
namespace dailysale { class Service; }
// tickets
namespace ticketing { class Service; }

// ticket assignment
namespace ticketassign { class Service; }

// day sales
namespace dailysale { struct Result; }

// online booking settings
namespace online { class Service; }

namespace notify { class Service; }
// reports
namespace report { class Service; struct AgreementsRegister; struct Statement; }
// test mode
namespace testmode { class Service; }
// imports
namespace importer { class Service; }
namespace http::sse { class Server; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented". The services of the areas still to come join this
// set, in this order, as they are built.
class Handlers : public HandlerSet,
                 public api::UnimplementedAccess,
                 public api::UnimplementedBeachmap,
                 public api::UnimplementedBookings,
                 public api::UnimplementedCustomers,
                 public api::UnimplementedOperations,
                 public api::UnimplementedPasses,
                 public api::UnimplementedPayments,
                 public api::UnimplementedPricing,
                 public api::UnimplementedReports,
                 public api::UnimplementedSales,
                 public api::UnimplementedSeasons,
                 public api::UnimplementedSystem {
 public:
  // A shared_ptr starts out null, so a service nobody assigns counts as absent, and handlers test
  // for it first, as in "if (!Fiscal) return notImplemented(w, r);". It also keeps the deleter
  // from where it was created, which lets this header hold and release a type it only knows by
  // name.
  std::shared_ptr<auth::Service> Auth;
  std::shared_ptr<establishment::Service> Establishments;
  std::shared_ptr<team::Service> Team;
  std::shared_ptr<season::Service> Seasons;
  std::shared_ptr<apikey::Service> APIKeys;
  // Found as velmora::http::sse::Server. Unlike the domain services around it, it is declared
  // under http, so moving this class to another namespace would break the short name.
  std::shared_ptr<sse::Server> Stream;
  // Browsers do not send a Secure cookie over plain HTTP, so turning this on for a panel served
  // without TLS would lose its cookies between requests.
  bool SecureCookies = false;   // cookies always marked Secure
  std::shared_ptr<meta::Service> Meta;
  // Independent of FiscalBridge further down, whose status handler tests its own pointer: one may
  // be present without the other.
  std::shared_ptr<device::Service> Devices;
  std::shared_ptr<webhook::Service> Webhooks;
  std::shared_ptr<update::Service> Updates;
  // Required: the catalog operations have no "not_implemented" answer.
  std::shared_ptr<catalog::Service> Catalog;
  // Required: the map, zone and pool operations have no "not_implemented" answer.
  std::shared_ptr<beachmap::Service> Mapping;
  // This pointer and the three after it are not marked as required, so the general rule applies
  // and a handler has to test them before use.
  std::shared_ptr<agreements::Service> Agreements;
  std::shared_ptr<customer::Service> Customers;
  // Held apart from Customers: finding one of the two set says nothing about the other.
  std::shared_ptr<credit::Service> Credits;
  std::shared_ptr<partner::Service> Partners;
  // Required, as the catalog.
  std::shared_ptr<pricingcfg::Service> Pricing;
  // A second class from the pricingcfg namespace with its own pointer. Pricing is marked as
  // required and this one is not, so code that uses both must still test this one.
  std::shared_ptr<pricingcfg::PolicyService> Policies;
  // Find-a-spot; without its booker, booking a proposal answers "not_implemented".
  std::shared_ptr<findspot::Service> SpotFinder;
  // Required: the inventory operations have no "not_implemented" answer.
  std::shared_ptr<inventory::Service> Inventory;
  // Desk bookings: required, as the catalog.
  std::shared_ptr<booking::Service> Bookings;

  // The payment ledger: required, as the catalog.
  std::shared_ptr<payment::Service> Payments;
  // Cash desk: required, as the catalog.
  std::shared_ptr<cash::Service> Cash;
  // Fiscal documents.
  std::shared_ptr<fiscal::Service> Fiscal;

  // Online payment gateway: reconciliation.
  std::shared_ptr<gateway::Service> Gateway;

  // Season rollover.
  std::shared_ptr<rollover::Service> Rollover;

  // Setup wizard and reset; absent: "not_implemented".
  std::shared_ptr<setup::Service> Setup;

  // Renewal campaigns and proposals; absent: "not_implemented".
  std::shared_ptr<renewal::Service> Renewals;

  // Waitlist entries, offers and settings; absent: "not_implemented".
  std::shared_ptr<waitlist::Service> Waitlist;

  // Ticket assignment.
  std::shared_ptr<ticketassign::Service> TicketAssign;

  // Day sales and their settings.
  std::shared_ptr<dailysale::Service> DailySale;

  // Day tickets: built by the server from its database, clock and booking service.
  std::shared_ptr<ticketing::Service> Tickets;

  // Online booking settings, terms versions, payment-provider and e-mail settings.
  std::shared_ptr<online::Service> Online;

  // Notifications: test e-mail, message log, confirmation again, manage links; absent:
  // "not_implemented".
  std::shared_ptr<notify::Service> Notify;

  // Guaranteed refund requests; absent: "not_implemented".
  std::shared_ptr<refund::Service> Refunds;

  // Season passes: required, as the catalog.
  std::shared_ptr<pass::Service> Passes;

  // Fiscal bridge status; absent: "not_implemented".
  std::shared_ptr<fiscalbridge::Service> FiscalBridge;

  // Reports; absent: "not_implemented".
  std::shared_ptr<report::Service> Reports;
  // Test mode and the purge of test bookings; absent: "not_implemented".
  std::shared_ptr<testmode::Service> TestMode;
  // Import jobs; absent: "not_implemented".
  std::shared_ptr<importer::Service> Imports;

 public:
  // Session, identity and establishments.
  void Login(ResponseWriter& w, Request& r) override;
  // Login has no params object, so its input can come only from the request itself, while Logout
  // also receives typed parameters. An override must match the generated base exactly, so neither
  // signature can change without the contract.
  void Logout(ResponseWriter& w, Request& r, api::LogoutParams params) override;
  // Takes no id: who "me" is has to be worked out from the request, and no argument lets a caller
  // ask for somebody else.
  void GetMe(ResponseWriter& w, Request& r) override;
  // Enrolling and confirming are two separate requests. Nothing of the first may be kept in this
  // object, so whatever ConfirmTotp has to check must be stored behind a service in between.
  void EnrollTotp(ResponseWriter& w, Request& r, api::EnrollTotpParams params) override;
  // Has no user id either, so the account has to come from the request, as it does for EnrollTotp;
  // the two must agree on whose enrolment it is.
  void ConfirmTotp(ResponseWriter& w, Request& r, api::ConfirmTotpParams params) override;
  // Has no establishmentId, unlike the lists further down, so there is no single establishment to
  // check access against; what is listed depends on the caller and the params.
  void ListEstablishments(ResponseWriter& w, Request& r, api::ListEstablishmentsParams params) override;
  void GetEstablishment(ResponseWriter& w, Request& r, std::string establishmentId) override;
  // The establishment does not exist yet, so there is no id to check permissions on. Whether the
  // caller may create one has to be decided from the request.
  void CreateEstablishment(ResponseWriter& w, Request& r, api::CreateEstablishmentParams params) override;
  // Here establishmentId is the object being changed, and not just the scope of something inside
  // it.
  void UpdateEstablishment(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::UpdateEstablishmentParams params) override;
  // An event stream keeps its response open, so this call can last far longer than an ordinary
  // one, and w and r must stay valid throughout. With no establishmentId argument, any narrowing
  // has to come from the request or the params.
  void StreamEvents(ResponseWriter& w, Request& r, api::StreamEventsParams params) override;
  // (end of session, identity and establishments)

  // Seasons, rate periods and closure days.
  void ListSeasons(ResponseWriter& w, Request& r, std::string establishmentId, api::ListSeasonsParams params) override;
  // Most groups below share one shape: List and Create take the establishment and params, Get
  // takes only ids, and Update and Delete take the ids followed by params. A signature that
  // departs from it, such as GetCustomerCredits, a read with params, deserves a closer look.
  void CreateSeason(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateSeasonParams params) override;
  // Both ids are plain strings and parameter names play no part in overriding. A definition that
  // swaps them still compiles and then looks for the season under the wrong establishment, so keep
  // the outer id first.
  void GetSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId) override;
  // Ids and params are passed by value, so the handler owns its copies and may move them into a
  // service call. Callbacks that capture them by reference, as the one given to run in the fiscal
  // handlers does, must not outlive the handler.
  void UpdateSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                    api::UpdateSeasonParams params) override;
  void DeleteSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                    api::DeleteSeasonParams params) override;
  void ListRatePeriods(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::ListRatePeriodsParams params) override;
  // No seasonId is passed, so if a rate period has to be tied to a season, that has to come from
  // the params or the body and not from the path.
  void CreateRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::CreateRatePeriodParams params) override;
  // Addressed without its season, so ratePeriodId has to be enough to find the period within the
  // establishment.
  void GetRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId, std::string ratePeriodId) override;
  void UpdateRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId, std::string ratePeriodId,
                        api::UpdateRatePeriodParams params) override;
  void DeleteRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId, std::string ratePeriodId,
                        api::DeleteRatePeriodParams params) override;
  void ListClosureDays(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::ListClosureDaysParams params) override;
  // As with rate periods, there is no season in the signature; a closure day is placed under the
  // establishment.
  void CreateClosureDay(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::CreateClosureDayParams params) override;
  void GetClosureDay(ResponseWriter& w, Request& r, std::string establishmentId, std::string closureDayId) override;
  void UpdateClosureDay(ResponseWriter& w, Request& r, std::string establishmentId, std::string closureDayId,
                        api::UpdateClosureDayParams params) override;
  void DeleteClosureDay(ResponseWriter& w, Request& r, std::string establishmentId, std::string closureDayId,
                        api::DeleteClosureDayParams params) override;
  // (end of seasons, rate periods and closure days)

  // Components, extras and packs.
  void ListComponents(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::ListComponentsParams params) override;
  // The catalog handlers have no branch for a missing service, so Catalog must be set before the
  // first request; a null pointer would be used as it is.
  void CreateComponent(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateComponentParams params) override;
  void GetComponent(ResponseWriter& w, Request& r, std::string establishmentId, std::string componentId) override;
  void UpdateComponent(ResponseWriter& w, Request& r, std::string establishmentId, std::string componentId,
                       api::UpdateComponentParams params) override;
  void DeleteComponent(ResponseWriter& w, Request& r, std::string establishmentId, std::string componentId,
                       api::DeleteComponentParams params) override;
  void ListExtras(ResponseWriter& w, Request& r, std::string establishmentId, api::ListExtrasParams params) override;
  void CreateExtra(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateExtraParams params) override;
  // componentId, extraId and packId are all plain strings. The compiler will not notice an extra's
  // id handed to a call about packs, so take care when copying one group's definition to another.
  void GetExtra(ResponseWriter& w, Request& r, std::string establishmentId, std::string extraId) override;
  void UpdateExtra(ResponseWriter& w, Request& r, std::string establishmentId, std::string extraId,
                   api::UpdateExtraParams params) override;
  void DeleteExtra(ResponseWriter& w, Request& r, std::string establishmentId, std::string extraId,
                   api::DeleteExtraParams params) override;
  void ListPacks(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPacksParams params) override;
  void CreatePack(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePackParams params) override;
  void GetPack(ResponseWriter& w, Request& r, std::string establishmentId, std::string packId) override;
  void UpdatePack(ResponseWriter& w, Request& r, std::string establishmentId, std::string packId,
                  api::UpdatePackParams params) override;
  void DeletePack(ResponseWriter& w, Request& r, std::string establishmentId, std::string packId,
                  api::DeletePackParams params) override;
  // (end of components, extras and packs)

  // Maps, zones and pools.
  void ListMaps(ResponseWriter& w, Request& r, std::string establishmentId, api::ListMapsParams params) override;
  void CreateMap(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateMapParams params) override;
  void GetMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId) override;
  // There is no UpdateMap: changes to an existing map arrive here or through GenerateMapRows and
  // ReorientMap, which take the same mapId. A new rule about what a map may contain has to hold
  // for all three.
  void SaveMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
               api::SaveMapParams params) override;
  void DeleteMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
                 api::DeleteMapParams params) override;
  // Rows have no id of their own in these operations; they are reached through the map they belong
  // to.
  void GenerateMapRows(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
                       api::GenerateMapRowsParams params) override;
  // Works on the stored map named by mapId, as SaveMap does, so the two can compete over the same
  // map when requests overlap.
  void ReorientMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
                   api::ReorientMapParams params) override;
  void ListZones(ResponseWriter& w, Request& r, std::string establishmentId, api::ListZonesParams params) override;
  void CreateZone(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateZoneParams params) override;
  // A zone is found under the establishment and not under a map: there is no mapId here, so the
  // handler cannot tell from its arguments which map is meant.
  void GetZone(ResponseWriter& w, Request& r, std::string establishmentId, std::string zoneId) override;
  void UpdateZone(ResponseWriter& w, Request& r, std::string establishmentId, std::string zoneId,
                  api::UpdateZoneParams params) override;
  void DeleteZone(ResponseWriter& w, Request& r, std::string establishmentId, std::string zoneId,
                  api::DeleteZoneParams params) override;
  void ListPools(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPoolsParams params) override;
  void CreatePool(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePoolParams params) override;
  // Like zones, pools are addressed directly under the establishment.
  void GetPool(ResponseWriter& w, Request& r, std::string establishmentId, std::string poolId) override;
  void UpdatePool(ResponseWriter& w, Request& r, std::string establishmentId, std::string poolId,
                  api::UpdatePoolParams params) override;
  void DeletePool(ResponseWriter& w, Request& r, std::string establishmentId, std::string poolId,
                  api::DeletePoolParams params) override;
  // (end of maps, zones and pools)
  // Agreements.
  void ListAgreements(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::ListAgreementsParams params) override;
  void CreateAgreement(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateAgreementParams params) override;
  void GetAgreement(ResponseWriter& w, Request& r, std::string establishmentId, std::string agreementId) override;
  // Agreements have versions, read through ListAgreementVersions, but the update names only the
  // agreement. The caller does not choose a version through the path.
  void UpdateAgreement(ResponseWriter& w, Request& r, std::string establishmentId, std::string agreementId,
                       api::UpdateAgreementParams params) override;
  void DeleteAgreement(ResponseWriter& w, Request& r, std::string establishmentId, std::string agreementId,
                       api::DeleteAgreementParams params) override;
  // No operation here creates or edits a version, so versions can only come about as a result of
  // other calls. There is no params object either, hence no typed cursor or filter to honour.
  void ListAgreementVersions(ResponseWriter& w, Request& r, std::string establishmentId,
                             std::string agreementId) override;
  // A read that takes params, unlike GetAgreement, because the usage can be asked for in more than
  // one way; the choices are declared in the contract.
  void GetAgreementQuotaUsage(ResponseWriter& w, Request& r, std::string establishmentId, std::string agreementId,
                              api::GetAgreementQuotaUsageParams params) override;
  // (end of agreements)
  // Customers.
  void ListCustomers(ResponseWriter& w, Request& r, std::string establishmentId,
                     api::ListCustomersParams params) override;
  void CreateCustomer(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::CreateCustomerParams params) override;
  void GetCustomer(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId) override;
  // Changes the customer's own record. Credits and requirement verifications have operations of
  // their own below and do not pass through this one.
  void UpdateCustomer(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId,
                      api::UpdateCustomerParams params) override;
  // Credits are reached through their customer, and the services behind the two are separate. A
  // definition that uses both Customers and Credits has to allow for either being null.
  void GetCustomerCredits(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId,
                          api::GetCustomerCreditsParams params) override;
  // Credits can be created and read but have no update or delete of their own here, so a mistake
  // cannot be undone through a matching call.
  void CreateCustomerCredit(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId,
                            api::CreateCustomerCreditParams params) override;
  // There is no DeleteCustomer; this is what is offered instead. It is separate from
  // UpdateCustomer, so an ordinary edit is not confused with it.
  void AnonymizeCustomer(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId,
                         api::AnonymizeCustomerParams params) override;
  // Has no params, so unlike GetCorrispettivi it is given no typed format to choose between.
  void ExportCustomer(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId) override;
  // (end of customers)

  // Partners and customer categories.
  void ListPartners(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPartnersParams params) override;
  // The partner operations use Partners, which may be absent; customer categories share this
  // section but are a separate kind with their own ids.
  void CreatePartner(ResponseWriter& w, Request& r, std::string establishmentId,
                     api::CreatePartnerParams params) override;
  void GetPartner(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId) override;
  void UpdatePartner(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                     api::UpdatePartnerParams params) override;
  void DeletePartner(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                     api::DeletePartnerParams params) override;
  // Categories belong to the establishment, as the missing partnerId and customerId show, so one
  // category is not tied to a single partner or customer by its path.
  void ListCustomerCategories(ResponseWriter& w, Request& r, std::string establishmentId,
                              api::ListCustomerCategoriesParams params) override;
  void CreateCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                              api::CreateCustomerCategoryParams params) override;
  void GetCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                           std::string customerCategoryId) override;
  void UpdateCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                              std::string customerCategoryId, api::UpdateCustomerCategoryParams params) override;
  void DeleteCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                              std::string customerCategoryId, api::DeleteCustomerCategoryParams params) override;
  // Lists what was recorded for one partner. These are distinct from the payments in ListPayments
  // and have their own id, partnerPaymentId.
  void ListPartnerPayments(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                           api::ListPartnerPaymentsParams params) override;
  void RecordPartnerPayment(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                            api::RecordPartnerPaymentParams params) override;
  // Three string ids in a row, from the outermost to the innermost; swapping the last two
  // compiles. A recorded partner payment is voided and not edited: the group has no update or
  // delete for it.
  void VoidPartnerPayment(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                          std::string partnerPaymentId, api::VoidPartnerPaymentParams params) override;
  void ListCustomerRequirementVerifications(ResponseWriter& w, Request& r, std::string establishmentId,
                                            std::string customerId) override;
  // Verifies for a customer, while VerifyBookingRequirement further down does it for a booking. A
  // change to how a requirement is verified has to consider both.
  void VerifyCustomerRequirement(ResponseWriter& w, Request& r, std::string establishmentId, std::string customerId,
                                 api::VerifyCustomerRequirementParams params) override;
  // (end of partners and customer categories)
  // Price rules, fixed-duration prices, promo codes and booking policies.
  void ListPriceRules(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPriceRulesParams params) override;
  // Pricing is required, so the handlers that rest on it have no "not_implemented" answer.
  // Policies, in the same section, is optional.
  void CreatePriceRule(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePriceRuleParams params) override;
  void GetPriceRule(ResponseWriter& w, Request& r, std::string establishmentId, std::string priceRuleId) override;
  void UpdatePriceRule(ResponseWriter& w, Request& r, std::string establishmentId, std::string priceRuleId,
                       api::UpdatePriceRuleParams params) override;
  void DeletePriceRule(ResponseWriter& w, Request& r, std::string establishmentId, std::string priceRuleId,
                       api::DeletePriceRuleParams params) override;
  void ListFixedPrices(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::ListFixedPricesParams params) override;
  // Fixed-duration prices are kept apart from price rules, with their own ids and operations, so a
  // change made to one kind's handlers does not reach the other.
  void CreateFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::CreateFixedPriceParams params) override;
  void GetFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId, std::string fixedPriceId) override;
  void UpdateFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId, std::string fixedPriceId,
                        api::UpdateFixedPriceParams params) override;
  void DeleteFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId, std::string fixedPriceId,
                        api::DeleteFixedPriceParams params) override;
  void ListPromoCodes(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPromoCodesParams params) override;
  void CreatePromoCode(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePromoCodeParams params) override;
  // Looked up by promoCodeId, which is the record's id and need not be the code a customer types.
  void GetPromoCode(ResponseWriter& w, Request& r, std::string establishmentId, std::string promoCodeId) override;
  void UpdatePromoCode(ResponseWriter& w, Request& r, std::string establishmentId, std::string promoCodeId,
                       api::UpdatePromoCodeParams params) override;
  void DeletePromoCode(ResponseWriter& w, Request& r, std::string establishmentId, std::string promoCodeId,
                       api::DeletePromoCodeParams params) override;
  void ListPolicies(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPoliciesParams params) override;
  // For handlers that use Policies, the null test matters: being next to the price rules does not
  // make that service required.
  void CreatePolicy(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePolicyParams params) override;
  void GetPolicy(ResponseWriter& w, Request& r, std::string establishmentId, std::string policyId) override;
  void UpdatePolicy(ResponseWriter& w, Request& r, std::string establishmentId, std::string policyId,
                    api::UpdatePolicyParams params) override;
  void DeletePolicy(ResponseWriter& w, Request& r, std::string establishmentId, std::string policyId,
                    api::DeletePolicyParams params) override;
  // Takes no booking or rule id, so the case to price has to be described entirely by the params
  // or the body.
  void SimulatePrice(ResponseWriter& w, Request& r, std::string establishmentId, api::SimulatePriceParams params) override;
  void GetPriceMatrix(ResponseWriter& w, Request& r, std::string establishmentId, api::GetPriceMatrixParams params) override;
  void GetPriceCoverage(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetPriceCoverageParams params) override;
  // seasonId is the only season in the signature, so the other side of the copy has to come from
  // the params or the body. RolloverSeason further down has the same shape but uses a service of
  // its own; do not take one for the other.
  void CopySeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                  api::CopySeasonParams params) override;
  // (end of price rules, fixed-duration prices, promo codes and booking policies)
  // Holds and spot blocks.
  void CreateHold(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateHoldParams params) override;
  // A hold can be created, read and released, but there is no list or update. A client that loses
  // the id has no call here to find the hold again.
  void GetHold(ResponseWriter& w, Request& r, std::string establishmentId, std::string holdId) override;
  // Releasing is the way to end a hold early through this API. It names the hold by id, so a hold
  // that is already gone is a case the definition has to answer.
  void ReleaseHold(ResponseWriter& w, Request& r, std::string establishmentId, std::string holdId,
                   api::ReleaseHoldParams params) override;
  void ListSpotBlocks(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::ListSpotBlocksParams params) override;
  // Spot blocks can be listed, created and deleted but not updated, so changing one takes a delete
  // and a create, and the spots are free in between.
  void CreateSpotBlock(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateSpotBlockParams params) override;
  void DeleteSpotBlock(ResponseWriter& w, Request& r, std::string establishmentId, std::string blockId,
                       api::DeleteSpotBlockParams params) override;
  // (end of holds and spot blocks)

  // Inventory reads: availability, the day board, planning, the spot calendar, the lifeguard list.
  void GetAvailability(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::GetAvailabilityParams params) override;
  // The reads in this group rest on Inventory, which is required, so they have no branch for its
  // absence.
  void GetOperationsDay(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetOperationsDayParams params) override;
  void GetPlanning(ResponseWriter& w, Request& r, std::string establishmentId, api::GetPlanningParams params) override;
  // The only read in this group with an id besides the establishment's; the spot has to belong to
  // that establishment for the answer to make sense.
  void GetSpotCalendar(ResponseWriter& w, Request& r, std::string establishmentId, std::string spotId,
                       api::GetSpotCalendarParams params) override;
  void GetLifeguardList(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetLifeguardListParams params) override;
  // (end of inventory reads)

  // Team members, API keys, devices and webhook endpoints.
  void ListAPIKeys(ResponseWriter& w, Request& r, std::string establishmentId, api::ListAPIKeysParams params) override;
  void CreateAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateAPIKeyParams params) override;
  void GetAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, std::string apiKeyId) override;
  // An API key can be changed without being replaced: it keeps the id in the path, and
  // RevokeAPIKey is the separate way to end it.
  void UpdateAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, std::string apiKeyId,
                    api::UpdateAPIKeyParams params) override;
  // Keys are revoked and there is no delete, so a handler for the list has to reckon with keys
  // that no longer work.
  void RevokeAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, std::string apiKeyId,
                    api::RevokeAPIKeyParams params) override;
  // The group has no read for a single member, so this list is how the panel sees a member's
  // current state.
  void ListTeamMembers(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::ListTeamMembersParams params) override;
  void CreateTeamMember(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::CreateTeamMemberParams params) override;
  // Members are addressed by userId, not by a membership id. The establishment and user together
  // say which membership is meant, so both must go into the lookup.
  void UpdateTeamMember(ResponseWriter& w, Request& r, std::string establishmentId, std::string userId,
                        api::UpdateTeamMemberParams params) override;
  void RemoveTeamMember(ResponseWriter& w, Request& r, std::string establishmentId, std::string userId,
                        api::RemoveTeamMemberParams params) override;
  // The panel does not create devices: this group gives out a pairing code, lists devices and
  // revokes them. The code has to be stored behind a service, since pairing happens in a later
  // request.
  void CreateDevicePairingCode(ResponseWriter& w, Request& r, std::string establishmentId,
                               api::CreateDevicePairingCodeParams params) override;
  void ListDevices(ResponseWriter& w, Request& r, std::string establishmentId, api::ListDevicesParams params) override;
  // Takes the id of a paired device, not a pairing code; both are plain text, so only the name
  // tells them apart.
  void RevokeDevice(ResponseWriter& w, Request& r, std::string establishmentId, std::string deviceId,
                    api::RevokeDeviceParams params) override;
  // No params, hence no typed cursor or limit, unlike ListWebhookDeliveries below.
  void ListWebhookEndpoints(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void CreateWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::CreateWebhookEndpointParams params) override;
  void GetWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId) override;
  void UpdateWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                             api::UpdateWebhookEndpointParams params) override;
  void DeleteWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                             api::DeleteWebhookEndpointParams params) override;
  // Kept apart from UpdateWebhookEndpoint, so an ordinary edit need not touch the secret.
  // Receivers that check signatures have to learn the new one, so this must not be called as a
  // side effect of something else.
  void RotateWebhookSecret(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                           api::RotateWebhookSecretParams params) override;
  // Addresses an existing endpoint, so the endpoint has to be saved before it can be tested.
  void SendWebhookTest(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                       api::SendWebhookTestParams params) override;
  void ListWebhookDeliveries(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                             api::ListWebhookDeliveriesParams params) override;
  // A delivery is named together with its endpoint. All three ids belong in the lookup; leaving
  // out endpointId would return a delivery under an endpoint it does not belong to.
  void GetWebhookDelivery(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                          std::string deliveryId) override;
  // Repeats a delivery that already exists, as its deliveryId shows, while SendWebhookTest needs
  // no earlier delivery.
  void RedeliverWebhook(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                        std::string deliveryId, api::RedeliverWebhookParams params) override;
  // Attempts sit one level below deliveries and have no id here, so they can only be read as a
  // list of their delivery.
  void ListWebhookDeliveryAttempts(ResponseWriter& w, Request& r, std::string establishmentId,
                                   std::string endpointId, std::string deliveryId,
                                   api::ListWebhookDeliveryAttemptsParams params) override;
  // (end of team members, API keys, devices and webhook endpoints)

  // Instance metadata and the update check.
  void GetMeta(ResponseWriter& w, Request& r) override;
  // The system operations take no establishmentId: they concern the whole installation, so a
  // permission tied to one establishment gives them nothing to check.
  void GetSystemUpdate(ResponseWriter& w, Request& r) override;
  // Reading the update state and asking for a check are separate operations, so a page that only
  // shows the state need not start a check.
  void CheckSystemUpdate(ResponseWriter& w, Request& r, api::CheckSystemUpdateParams params) override;
  // (end of instance metadata and the update check)

  // Find-a-spot.
  void FindSpot(ResponseWriter& w, Request& r, std::string establishmentId, api::FindSpotParams params) override;
  // No proposal id is passed, so the chosen proposal has to be described by the params or the
  // body. FindSpot can work while this one answers "not_implemented", since only this one needs
  // the booker.
  void BookFindSpotProposal(ResponseWriter& w, Request& r, std::string establishmentId,
                            api::BookFindSpotProposalParams params) override;
  // (end of find-a-spot)

  // Desk bookings.
  void ListBookings(ResponseWriter& w, Request& r, std::string establishmentId, api::ListBookingsParams params) override;
  void CreateBooking(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateBookingParams params) override;
  // Has no bookingId: it prices something that need not exist yet, and CreateBooking gets no quote
  // id from its path that would tie it to an earlier quote.
  void QuoteBooking(ResponseWriter& w, Request& r, std::string establishmentId, api::QuoteBookingParams params) override;
  void GetBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId) override;
  // The steps of a booking's life have their own operations below, so a change of status should go
  // through those and not be added here.
  void UpdateBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                     api::UpdateBookingParams params) override;
  // From here to CancelBooking each operation is one step on an existing booking. A step can
  // arrive twice or after another one has changed the booking, so the current state has to be
  // checked when the step is applied and not taken from what the client last saw.
  void ConfirmBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                      api::ConfirmBookingParams params) override;
  void CheckInBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                      api::CheckInBookingParams params) override;
  void MarkBookingNoShow(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                         api::MarkBookingNoShowParams params) override;
  // Approve and Reject answer the same question in opposite ways. Two people can send both at
  // once, so only one of them may take effect.
  void ApproveBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                      api::ApproveBookingParams params) override;
  void RejectBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                     api::RejectBookingParams params) override;
  // There is no DeleteBooking, so a booking that will not happen is cancelled and stays
  // addressable by its id.
  void CancelBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                     api::CancelBookingParams params) override;
  // Notes can be added, but there is no operation to edit or delete one.
  void AddBookingNote(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                      api::AddBookingNoteParams params) override;
  // (end of desk bookings)

  // Requirement verification of a booking.
  void VerifyBookingRequirement(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                api::VerifyBookingRequirementParams params) override;
  // (end of requirement verification of a booking)

  // Booking moves, automatic assignment, duplication and summaries.
  void MoveBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                   api::MoveBookingParams params) override;
  // Has no bookingId: it works across the establishment, within whatever the params or body
  // select.
  void AutoAssign(ResponseWriter& w, Request& r, std::string establishmentId, api::AutoAssignParams params) override;
  // No booking is named in the path, because a swap concerns more than one. They have to come from
  // the params or the body and all be checked against establishmentId.
  void SwapBookings(ResponseWriter& w, Request& r, std::string establishmentId, api::SwapBookingsParams params) override;
  void MoveBookingGroup(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::MoveBookingGroupParams params) override;
  // Takes no id or params and may find no move at all; that is an ordinary case for a new
  // establishment and needs an answer of its own.
  void GetLastMove(ResponseWriter& w, Request& r, std::string establishmentId) override;
  // The move is named by its id and not as "the last one", so if another move is made between
  // reading GetLastMove and undoing, the request still says which one was meant.
  void UndoMove(ResponseWriter& w, Request& r, std::string establishmentId, std::string moveId,
                api::UndoMoveParams params) override;
  // bookingId is the original; the copy has no id in the signature, as it does not exist until the
  // call has succeeded.
  void DuplicateBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                        api::DuplicateBookingParams params) override;
  // A create without a params object, unlike its neighbours, so there are no typed parameters to
  // act on beyond the two ids.
  void CreateBookingShareSummary(ResponseWriter& w, Request& r, std::string establishmentId,
                                 std::string bookingId) override;
  void GetBookingSummaryPrint(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                              api::GetBookingSummaryPrintParams params) override;
  // (end of booking moves, automatic assignment, duplication and summaries)

  // Payments, refunds and counter sales.
  void ListBookingPayments(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId) override;
  // Adds to the ledger behind Payments, which is required, so there is no "not_implemented" branch
  // to write here.
  void RecordBookingPayment(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                            api::RecordBookingPaymentParams params) override;
  // A refund is an operation of its own and not a negative payment. In the ledger its amount stays
  // positive with the direction "refund", and the daily takings subtract it: a payment of 12200
  // and a refund of 1220 give 10980.
  void RecordBookingRefund(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                           api::RecordBookingRefundParams params) override;
  // Covers the whole establishment, while ListBookingPayments covers one booking and has no
  // params, hence no typed cursor to honour.
  void ListPayments(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPaymentsParams params) override;
  // Takes no bookingId, so nothing in the path ties the sale to a booking; code that reads
  // payments cannot assume that each one has a booking.
  void RecordCounterSale(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::RecordCounterSaleParams params) override;
  // (end of payments, refunds and counter sales)
  // Cash sessions, movements, registers and the Z report.
  void ListCashSessions(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::ListCashSessionsParams params) override;
  // Cash is required, so these handlers use it without a null test, unlike the fiscal ones next to
  // them.
  void OpenCashSession(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::OpenCashSessionParams params) override;
  // Looks for a session without knowing its id, so there may be none open. That case must be
  // answered, not treated as a failure.
  void GetCurrentCashSession(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::GetCurrentCashSessionParams params) override;
  void GetCashSession(ResponseWriter& w, Request& r, std::string establishmentId, std::string cashSessionId) override;
  // Movements are only added: the group has no operation to change or remove one, so a correction
  // through this API takes another movement.
  void AddCashMovement(ResponseWriter& w, Request& r, std::string establishmentId, std::string cashSessionId,
                       api::AddCashMovementParams params) override;
  // No operation here reopens a session. Closing and a late AddCashMovement can overlap, so
  // whether the session is still open has to be settled where the data is stored.
  void CloseCashSession(ResponseWriter& w, Request& r, std::string establishmentId, std::string cashSessionId,
                        api::CloseCashSessionParams params) override;
  void ListCashRegisters(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::ListCashRegistersParams params) override;
  void CreateCashRegister(ResponseWriter& w, Request& r, std::string establishmentId,
                          api::CreateCashRegisterParams params) override;
  void GetCashRegister(ResponseWriter& w, Request& r, std::string establishmentId, std::string registerId) override;
  // registerId names the register and cashSessionId a session; both are plain strings that appear
  // side by side in this section, so check which one a definition passes on.
  void UpdateCashRegister(ResponseWriter& w, Request& r, std::string establishmentId, std::string registerId,
                          api::UpdateCashRegisterParams params) override;
  void DeleteCashRegister(ResponseWriter& w, Request& r, std::string establishmentId, std::string registerId,
                          api::DeleteCashRegisterParams params) override;
  // The report is addressed by its session, so it has no id of its own, and a read of it should
  // not change the session.
  void GetCashSessionZReport(ResponseWriter& w, Request& r, std::string establishmentId, std::string cashSessionId,
                             api::GetCashSessionZReportParams params) override;
  // (end of cash sessions, movements, registers and the Z report)
  // Fiscal documents.
  void ListFiscalDocuments(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::ListFiscalDocumentsParams params) override;
  // Issues a failed document again and answers 201 with a new document for the same payment; the
  // failed one stays on record. A document that was issued, or was already re-issued, gives 409,
  // and one that is not under this establishment gives 404. Refusals must come before the driver
  // is called, or a refused request would print a receipt.
  void ReissueFiscalDocument(ResponseWriter& w, Request& r, std::string establishmentId, std::string documentId,
                             api::ReissueFiscalDocumentParams params) override;
  // (end of fiscal documents)

  // Online payment reconciliation.
  void GetReconciliationReport(ResponseWriter& w, Request& r, std::string establishmentId,
                               api::GetReconciliationReportParams params) override;
  // Running and reading are separate operations, and GetReconciliationReport takes no run id, so a
  // report is not addressed by the run that produced it.
  void RunReconciliation(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::RunReconciliationParams params) override;
  // (end of online payment reconciliation)

  // Refund requests.
  void ListRefundRequests(ResponseWriter& w, Request& r, std::string establishmentId,
                          api::ListRefundRequestsParams params) override;
  // Requests are listed and retried here but not created, so they originate elsewhere. A retry
  // concerns money, so it has to stay harmless when the first attempt went through after all.
  void RetryRefundRequest(ResponseWriter& w, Request& r, std::string establishmentId, std::string refundRequestId,
                          api::RetryRefundRequestParams params) override;
  // (end of refund requests)

  // Season rollover.
  void RolloverSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                      api::RolloverSeasonParams params) override;
  // Takes no seasonId, although RolloverSeason does: past rollovers are read for the establishment
  // as a whole.
  void ListSeasonRollovers(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::ListSeasonRolloversParams params) override;
  // (end of season rollover)

  // Setup wizard.
  void ListSetupTemplates(ResponseWriter& w, Request& r, std::string establishmentId) override;
  // Read without params, like the template list above it; the two together tell the wizard what
  // can be chosen and where the establishment stands.
  void GetSetupStatus(ResponseWriter& w, Request& r, std::string establishmentId) override;
  // The template is not named in the path, so the choice has to come from the params or the body
  // and be checked against the known templates.
  void ApplySetupTemplate(ResponseWriter& w, Request& r, std::string establishmentId,
                          api::ApplySetupTemplateParams params) override;
  void CreateQuickPricelist(ResponseWriter& w, Request& r, std::string establishmentId,
                            api::CreateQuickPricelistParams params) override;
  // The establishment is the only target in the signature and nothing narrower limits the reset,
  // so check the scope and the permission before the service is called.
  void ResetEstablishmentSetup(ResponseWriter& w, Request& r, std::string establishmentId,
                               api::ResetEstablishmentSetupParams params) override;
  // (end of setup wizard)

  // Renewal campaigns and proposals.
  void ListRenewalCampaigns(ResponseWriter& w, Request& r, std::string establishmentId,
                            api::ListRenewalCampaignsParams params) override;
  // Campaigns can be created, read and updated but not deleted; ending one has to be expressed
  // through an update.
  void CreateRenewalCampaign(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::CreateRenewalCampaignParams params) override;
  void GetRenewalCampaign(ResponseWriter& w, Request& r, std::string establishmentId, std::string campaignId) override;
  void UpdateRenewalCampaign(ResponseWriter& w, Request& r, std::string establishmentId, std::string campaignId,
                             api::UpdateRenewalCampaignParams params) override;
  void ListRenewalProposals(ResponseWriter& w, Request& r, std::string establishmentId, std::string campaignId,
                            api::ListRenewalProposalsParams params) override;
  // Acts on many proposals of one campaign in a single request. The definition has to settle what
  // is answered when some of them cannot be handled.
  void BulkRenewalProposals(ResponseWriter& w, Request& r, std::string establishmentId, std::string campaignId,
                            api::BulkRenewalProposalsParams params) override;
  // Single proposals are addressed without their campaign, while the list above needs campaignId.
  // If a handler needs the campaign, it has to read it from the proposal.
  void GetRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId, std::string proposalId) override;
  // Accept and Decline are alternatives on the same proposal, so whichever arrives second has to
  // find the first one's result in the store.
  void AcceptRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId, std::string proposalId,
                             api::AcceptRenewalProposalParams params) override;
  void DeclineRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId, std::string proposalId,
                              api::DeclineRenewalProposalParams params) override;
  // Sending is a step of its own and can be asked for more than once; a second request for the
  // same proposal is an ordinary case.
  void SendRenewalProposal(ResponseWriter& w, Request& r, std::string establishmentId, std::string proposalId,
                           api::SendRenewalProposalParams params) override;
  // (end of renewal campaigns and proposals)

  // Waitlist.
  void ListWaitlistEntries(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::ListWaitlistEntriesParams params) override;
  void CreateWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::CreateWaitlistEntryParams params) override;
  void GetWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId) override;
  // Changes the entry itself. Its place in the order has a separate operation, ReorderWaitlist,
  // and its offers have theirs.
  void UpdateWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId,
                           api::UpdateWaitlistEntryParams params) override;
  void RemoveWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId,
                           api::RemoveWaitlistEntryParams params) override;
  // No entryId, since the order concerns several entries at once. Entries may be added or removed
  // between reading the list and sending the new order, so the ids received may not match the
  // current ones.
  void ReorderWaitlist(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::ReorderWaitlistParams params) override;
  // Takes only the entry, as the offer does not exist yet; RevokeWaitlistOffer then names both.
  void OfferWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId,
                          api::OfferWaitlistEntryParams params) override;
  // An offer belongs to its entry, so offerId has to be looked up together with entryId and not on
  // its own.
  void RevokeWaitlistOffer(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId,
                           std::string offerId, api::RevokeWaitlistOfferParams params) override;
  // Settings are one object per establishment: no id of their own, no create and no delete. The
  // read therefore has to give an answer even before anything was saved.
  void GetWaitlistSettings(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void UpdateWaitlistSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                              api::UpdateWaitlistSettingsParams params) override;
  // (end of waitlist)

  // Ticket assignment.
  void ListUnassignedTickets(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::ListUnassignedTicketsParams params) override;
  // These operations rest on TicketAssign, not on Tickets, which serves reading, printing and
  // voiding; the two pointers are set separately.
  void AutoAssignTickets(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::AutoAssignTicketsParams params) override;
  // Names one ticket, while AutoAssignTickets names none and works on a selection. Both can reach
  // the same ticket at the same time, so a ticket found unassigned may no longer be so.
  void AssignTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                    api::AssignTicketParams params) override;
  // Concerns a ticket and its place; MoveBooking is the counterpart for bookings, and UndoMove
  // takes a moveId that this signature does not mention.
  void MoveTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                  api::MoveTicketParams params) override;
  // (end of ticket assignment)

  // Day sales and their settings.
  void GetDailySaleSettings(ResponseWriter& w, Request& r, std::string establishmentId) override;
  // Daily sale settings follow the one-object rule of the waitlist settings: an update is the only
  // way to write them here.
  void UpdateDailySaleSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                               api::UpdateDailySaleSettingsParams params) override;
  // A quote leaves no id for CreateDailySale to refer to in its path, so a price shown earlier is
  // not binding by itself and has to be worked out again for the sale.
  void QuoteDailySale(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::QuoteDailySaleParams params) override;
  // writeSaleResult answers 201 for a committed sale, so the commit has to come first; answering
  // earlier could announce a sale that then fails.
  void CreateDailySale(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateDailySaleParams params) override;
  // Entry sales have the same pair of quote and create as day sales but different params types, so
  // the two pairs cannot be exchanged by mistake.
  void QuoteEntrySale(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::QuoteEntrySaleParams params) override;
  void CreateEntrySale(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateEntrySaleParams params) override;
  // (end of day sales)

  // Entry ticket types.
  void ListEntryTicketTypes(ResponseWriter& w, Request& r, std::string establishmentId) override;
  // Ticket types are set up here, while CreateEntrySale sells them. The list above has no params,
  // so it offers no typed cursor or filter.
  void CreateEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::CreateEntryTicketTypeParams params) override;
  void GetEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                          std::string entryTicketTypeId) override;
  void UpdateEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                             std::string entryTicketTypeId, api::UpdateEntryTicketTypeParams params) override;
  // Tickets already sold may refer to a type, so deleting one has to consider them.
  void DeleteEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                             std::string entryTicketTypeId, api::DeleteEntryTicketTypeParams params) override;
  // (end of entry ticket types)

  // Day tickets: the day list and its CSV, reads, printing, voiding, the entry gate.
  void ListTickets(ResponseWriter& w, Request& r, std::string establishmentId, api::ListTicketsParams params) override;
  void GetTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId) override;
  // A second way to reach a ticket, by bookingCode instead of ticketId. The signature is otherwise
  // the same as GetTicket's, so the compiler will not notice a code passed to the wrong one.
  void GetTicketByCode(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingCode) override;
  void GetTicketPrint(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                      api::GetTicketPrintParams params) override;
  // Separate from GetTicketPrint, which is a read. Changes to the printed ticket have to be
  // considered in both.
  void ReprintTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                     api::ReprintTicketParams params) override;
  // Tickets are voided and there is no delete, so a voided ticket can still be asked for and lists
  // have to reckon with it.
  void VoidTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                  api::VoidTicketParams params) override;
  // No ticketId in the signature: what was presented at the gate has to come from the params or
  // the body. The same ticket can be presented twice, so the second time needs its own answer.
  void CheckInEntryTicket(ResponseWriter& w, Request& r, std::string establishmentId,
                          api::CheckInEntryTicketParams params) override;
  // (end of day tickets)

  // Online booking settings and terms versions.
  void GetOnlineSettings(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void UpdateOnlineSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                            api::UpdateOnlineSettingsParams params) override;
  void ListTermsVersions(ResponseWriter& w, Request& r, std::string establishmentId) override;
  // Terms are published and listed, with no update or delete. Through this API a published text is
  // replaced by a newer version and not altered.
  void PublishTermsVersion(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::PublishTermsVersionParams params) override;
  // (end of online booking settings)

  // Payment-provider settings.
  void GetPaymentSettings(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void UpdatePaymentSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::UpdatePaymentSettingsParams params) override;
  // Testing is separate from saving, so a test must not be taken as a change to the stored
  // settings.
  void TestPaymentSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                           api::TestPaymentSettingsParams params) override;
  // (end of payment-provider settings)

  // Notifications.
  void ListMessages(ResponseWriter& w, Request& r, std::string establishmentId,
                    api::ListMessagesParams params) override;
  // Repeats a message about an existing booking and leaves its state to the booking operations
  // above.
  void ResendBookingConfirmation(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                 api::ResendBookingConfirmationParams params) override;
  // Makes a new link for the booking. Like the other notification calls it depends on Notify,
  // which may be absent.
  void RegenerateMagicLink(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                           api::RegenerateMagicLinkParams params) override;
  // (end of notifications)


  // Panel notifications.
  void ListNotifications(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::ListNotificationsParams params) override;
  void MarkNotificationRead(ResponseWriter& w, Request& r, std::string establishmentId, std::string notificationId,
                            api::MarkNotificationReadParams params) override;
  // Takes no notification id. Notifications can arrive while it runs, so do not assume that none
  // is unread afterwards.
  void MarkAllNotificationsRead(ResponseWriter& w, Request& r, std::string establishmentId,
                                api::MarkAllNotificationsReadParams params) override;
  // (end of panel notifications)

  // Season passes, their released days and manual price.
  void ListSeasonPasses(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::ListSeasonPassesParams params) override;
  void CreateSeasonPass(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::CreateSeasonPassParams params) override;
  void GetSeasonPass(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId) override;
  void UpdateSeasonPass(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId,
                        api::UpdateSeasonPassParams params) override;
  // The releases of one pass, without params and so without a typed cursor, unlike the list of
  // passes.
  void ListSeasonPassReleases(ResponseWriter& w, Request& r, std::string establishmentId,
                              std::string passId) override;
  // The name is plural: one request can release several days, so the definition has to settle what
  // happens when some of them cannot be released.
  void CreateSeasonPassReleases(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId,
                                api::CreateSeasonPassReleasesParams params) override;
  // The release is the innermost of three string ids. A released day may have been sold in the
  // meantime, so revoking it can conflict with a booking.
  void RevokeSeasonPassRelease(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId,
                               std::string releaseId, api::RevokeSeasonPassReleaseParams params) override;
  // The override has no id of its own: it belongs to the pass, so setting it again concerns the
  // same override.
  void SetSeasonPassPriceOverride(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId,
                                  api::SetSeasonPassPriceOverrideParams params) override;
  // Clearing is its own operation, so a price of zero need not double as "no override".
  void ClearSeasonPassPriceOverride(ResponseWriter& w, Request& r, std::string establishmentId, std::string passId,
                                    api::ClearSeasonPassPriceOverrideParams params) override;
  // (end of season passes)

  // Daily takings and the fiscal bridge's status.
  void GetCorrispettivi(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetCorrispettiviParams params) override;
  // Answers 501 when FiscalBridge is null, and 200 even when no bridge is registered, with
  // registered false and zero jobs. The answer is marked no-store, and a caller without the
  // permission gets 403.
  void GetFiscalBridgeStatus(ResponseWriter& w, Request& r, std::string establishmentId) override;

  // Reports.
  void GetReportSummary(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetReportSummaryParams params) override;
  // The report handlers depend on Reports, which may be null, so the test for it has to come
  // before any other use of the pointer.
  void GetOccupancyReport(ResponseWriter& w, Request& r, std::string establishmentId,
                          api::GetOccupancyReportParams params) override;
  void GetTopCustomersReport(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::GetTopCustomersReportParams params) override;
  void GetOpenBalancesReport(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::GetOpenBalancesReportParams params) override;
  void GetYearComparisonReport(ResponseWriter& w, Request& r, std::string establishmentId,
                               api::GetYearComparisonReportParams params) override;
  void GetRevenueReport(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetRevenueReportParams params) override;
  void GetPartnersReport(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::GetPartnersReportParams params) override;
  void GetBookingsReport(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::GetBookingsReportParams params) override;
  void GetCancellationsReport(ResponseWriter& w, Request& r, std::string establishmentId,
                              api::GetCancellationsReportParams params) override;
  void GetSeasonPassesReport(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::GetSeasonPassesReportParams params) override;
  // The list arrives as an api::ExportListKind and not as text, so a definition can switch over
  // the kinds. A new kind in the contract then has to be handled here as well.
  void ExportList(ResponseWriter& w, Request& r, std::string establishmentId, api::ExportListKind list,
                  api::ExportListParams params) override;
  // The printable form goes through writeRegisterHTML, which takes a loaded register, so the data
  // has to be read before it is called.
  void GetAgreementsRegister(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::GetAgreementsRegisterParams params) override;
  // Needs both the partner and the statement for the printable form, since
  // writePartnerStatementHTML takes the two separately.
  void GetPartnerStatement(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                           api::GetPartnerStatementParams params) override;
  // (end of reports)
  // Test mode.
  void GetTestMode(ResponseWriter& w, Request& r, std::string establishmentId) override;
  // Turning the mode on or off is separate from PurgeTestBookings, so a switch back does not by
  // itself say what becomes of the test bookings.
  void UpdateTestMode(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::UpdateTestModeParams params) override;
  void CreateTestModePreviewLink(ResponseWriter& w, Request& r, std::string establishmentId,
                                 api::CreateTestModePreviewLinkParams params) override;
  // Names no booking, so the service has to decide which ones are test bookings; a mistake there
  // would reach real ones.
  void PurgeTestBookings(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::PurgeTestBookingsParams params) override;
  // (end of test mode)
  // Import jobs.
  void ListImportJobs(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::ListImportJobsParams params) override;
  // An import is spread over several requests: create, preview, then apply or discard, tied
  // together by importId. The job's state has to be stored behind Imports, because this object
  // keeps nothing between requests.
  void CreateImportJob(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateImportJobParams params) override;
  // Depends on the kind alone and on no job, so a template can be fetched before an import exists.
  void GetImportTemplate(ResponseWriter& w, Request& r, std::string establishmentId, api::ImportKind kind) override;
  void GetImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId) override;
  // A preview can be asked for again before the job is applied, so it must not leave imported data
  // behind.
  void PreviewImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId,
                        api::PreviewImportJobParams params) override;
  // Apply and Discard exclude each other for one job. Either can arrive twice or late, so the
  // job's stored state has to decide and not the order in which a client sent them.
  void ApplyImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId,
                      api::ApplyImportJobParams params) override;
  void DiscardImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId,
                        api::DiscardImportJobParams params) override;
  // (end of import jobs)

 protected:
  // The printable register and partner statement, built whole before the answer starts.
  void writeRegisterHTML(ResponseWriter& w, Request& r, const std::string& establishmentId,
                         const report::AgreementsRegister& reg, const std::string& base) const;
  // The partner and the statement are passed in already loaded, and the signature does not tie
  // them together, so the caller has to make sure that both concern the same partner.
  void writePartnerStatementHTML(ResponseWriter& w, Request& r, const std::string& establishmentId,
                                 const partner::View& partner, const report::Statement& st,
                                 const std::string& base) const;

  // Day sales: the 201 answer of a committed sale.
  void writeSaleResult(ResponseWriter& w, Request& r, const std::string& establishmentId,
                       const dailysale::Result& res) const;
};

}  // namespace velmora::http::admin
