// Customer categories from the panel.
#include <optional>
#include <string>

#include "domain/partner/service.h"
#include "http/admin/customers.h"
#include "http/admin/customers_handlers.h"
#include "http/api/contract/bookings_types.h"
#include "http/api/contract/customers_types.h"

namespace velmora::http::admin {

namespace {

// Answers the panel's requests about customer categories and about the requirement checks recorded
// for a customer, using the Partners service for both. Each handler checks Partners, then inside
// run parses If-Match if it changes an existing category, decodes the body if there is one, and
// calls the service with the principal. Categories come back as views and are answered with their
// version, while verifications carry no version and are marked with noStore before they are
// written. The names of the verifying users travel beside the verifications as a map from user id
// to name and are joined in during conversion.
partner::CategoryInput CategoryFromAPI(const api::CustomerCategoryInput& b) {
  partner::CategoryInput in;
  in.Code = b.code;
  in.Name = b.name;
  in.Description = b.description.value_or("");
  in.Requirement = b.requirement.value_or("");
  // Without the member the field keeps the initial value of CategoryInput, and the choice of a
  // default is left to that type and the service.
  if (b.register_category) in.RegisterCategory = std::string(b.register_category->Value());
  // A missing active means true on updates as well, so a PUT that omits it on an inactive category
  // asks for it to become active.
  in.Active = b.active.value_or(true);
  return in;
}

// Joins the stored category with the member count, which belongs to the view and not to the row.
api::CustomerCategory CategoryToAPI(const partner::CategoryView& v) {
  const auto& c = v.Category;
  api::CustomerCategory out;
  out.id = c.ID;
  out.code = c.Code;
  out.name = c.Name;
  out.description = c.Description;
  out.requirement = c.Requirement;
  out.register_category = api::RegisterCategory(c.RegisterCategory);
  out.active = c.Active;
  // Narrowed to the int of the contract, so the count must fit that range.
  out.member_count = static_cast<int>(v.MemberCount);
  out.version = c.Version;
  out.created_at = c.CreatedAt;
  out.updated_at = c.UpdatedAt;
  return out;
}

}  // namespace

void CustomersHandlers::ListCustomerCategories(ResponseWriter& w, Request& r, std::string establishmentId,
                                               api::ListCustomerCategoriesParams params) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    api::CustomerCategoryList out;
    // The list is answered whole, with no limit or cursor, and an empty result still gives a 200.
    for (const auto& v : Partners->ListCategories(r.ctx, principalOf(r).get(), establishmentId, params.Active))
      out.items.push_back(CategoryToAPI(v));
    writeJSON(w, 200, out);
  });
}

void CustomersHandlers::CreateCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                                               api::CreateCustomerCategoryParams) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    api::CustomerCategoryInput body;
    if (!decode(w, r, body)) return;
    auto v = Partners->CreateCategory(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                      CategoryFromAPI(body));
    // The version is read from the category inside the view, since that is the row If-Match is
    // later compared with.
    writeVersioned(w, 201, v.Category.Version, CategoryToAPI(v));
  });
}

void CustomersHandlers::GetCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                                            std::string customerCategoryId) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    auto v = Partners->GetCategory(r.ctx, principalOf(r).get(), establishmentId, customerCategoryId);
    writeVersioned(w, 200, v.Category.Version, CategoryToAPI(v));
  });
}

void CustomersHandlers::UpdateCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                                               std::string customerCategoryId,
                                               api::UpdateCustomerCategoryParams params) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    // Comes before decode, so a malformed If-Match is dealt with before the body is looked at.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::CustomerCategoryInput body;
    if (!decode(w, r, body)) return;
    // The id goes before if_match here, the reverse of the order the catalog service uses; mind
    // this when copying a call between the two.
    auto v = Partners->UpdateCategory(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                      customerCategoryId, if_match, CategoryFromAPI(body));
    writeVersioned(w, 200, v.Category.Version, CategoryToAPI(v));
  });
}

void CustomersHandlers::DeleteCustomerCategory(ResponseWriter& w, Request& r, std::string establishmentId,
                                               std::string customerCategoryId,
                                               api::DeleteCustomerCategoryParams params) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    Partners->DeleteCategory(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                             customerCategoryId, if_match);
    // Written only after the service call has returned, so a refused deletion does not end as a
    // 204.
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::admin

namespace velmora::http::admin {

// Accepts a null names map, in which case the answer holds the user id without a name.
api::RequirementVerification RequirementVerificationToAPI(const store::RequirementVerification& v,
                                                          const std::map<std::string, std::string>* names) {
  api::RequirementVerification out;
  out.id = v.ID;
  out.subject = api::RequirementVerificationSubject(v.Subject);
  out.requirement = v.Requirement;
  out.verified_at = v.VerifiedAt;
  out.booking_id = v.BookingID;
  out.customer_id = v.CustomerID;
  out.agreement_id = v.AgreementID;
  out.customer_category_id = v.CustomerCategoryID;
  out.note = NonEmpty(v.Note);
  out.verified_by_user_id = v.VerifiedByUserID;
  // The name is added only if a user is recorded, the map knows the id and the name is not empty;
  // otherwise the member stays unset. The null test must come first, because names is dereferenced
  // right after it.
  if (names && v.VerifiedByUserID)
    if (auto it = names->find(*v.VerifiedByUserID); it != names->end() && !it->second.empty())
      out.verified_by_name = it->second;
  return out;
}

void CustomersHandlers::ListCustomerRequirementVerifications(ResponseWriter& w, Request& r, std::string establishmentId,
                                                             std::string customerId) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    auto list = Partners->ListCustomerVerifications(r.ctx, principalOf(r).get(), establishmentId, customerId);
    api::RequirementVerificationList out;
    // One map serves the whole list. The pointer stays valid because list outlives the loop.
    for (const auto& v : list.Items) out.items.push_back(RequirementVerificationToAPI(v, &list.UserNames));
    // Must precede writeJSON, since headers can no longer be changed once the answer has been
    // sent.
    noStore(w);
    writeJSON(w, 200, out);
  });
}

void CustomersHandlers::VerifyCustomerRequirement(ResponseWriter& w, Request& r, std::string establishmentId,
                                                  std::string customerId, api::VerifyCustomerRequirementParams) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    api::RequirementVerificationInput body;
    if (!decode(w, r, body)) return;
    // Filled by position: agreement, category, note. A missing note becomes an empty string.
    partner::VerifyInput in{body.agreement_id, body.customer_category_id, body.note.value_or("")};
    // The customer comes from the path and not from the body. The input is moved into the call and
    // must not be used after it.
    auto v = Partners->VerifyCustomer(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                      customerId, std::move(in));
    noStore(w);
    writeJSON(w, 201, RequirementVerificationToAPI(v.Verification, &v.UserNames));
  });
}

}  // namespace velmora::http::admin
