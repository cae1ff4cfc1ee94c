// The editable e-mail texts: the list, one template, its change and reset (versioned through
// If-Match, "0" for a template never changed), a preview and a test to the caller; and the test
// e-mail of the settings.
#include <string>

#include "domain/notify/service.h"
#include "http/admin/printing_handlers.h"
#include "http/api/contract/access_types.h"
#include "http/api/contract/printing_types.h"
#include "http/api/contract/system_types.h"

namespace velmora::http::admin {

namespace {

// Serves the editable e-mail texts of an establishment and the two kinds of test message over
// HTTP. The handlers share one path: answer as not implemented when Notify is unset, then inside
// run read any version header and body, call Notify as the caller, and turn the result into its
// API form. Single templates go through templateToAPI and carry their version, which a later
// change can send back as If-Match. Here the four texts are filled by position, in the member
// order of api::EmailTemplateTexts, which differs from the order the service calls take.
api::EmailTemplateTexts textsToAPI(const notify::Texts& t) { return {t.Closing, t.Opening, t.Signature, t.Subject}; }

api::EmailTemplate templateToAPI(const notify::TemplateView& v) {
  api::EmailTemplate out;
  out.kind = api::EmailTemplateKind(v.Kind);
  out.locale = api::EmailLocale(v.Locale);
  out.subject = v.Texts.Subject;
  out.opening = v.Texts.Opening;
  out.closing = v.Texts.Closing;
  out.signature = v.Texts.Signature;
  // The built-in texts travel beside the current ones, so a client can show what a reset would
  // bring back without another call.
  out.defaults = textsToAPI(v.Defaults);
  out.customized = v.Customized;
  out.fixed_blocks = Enums<api::EmailTemplateFixedBlock>(v.FixedBlocks);
  // The version does not tell whether the texts are customized: resetting a template at version 3
  // gives version 4 with customized false. Only customized answers that question.
  out.version = v.Version;
  out.updated_at = v.UpdatedAt;
  return out;
}

}  // namespace

void PrintingHandlers::SendTestEmail(ResponseWriter& w, Request& r, std::string establishmentId, api::SendTestEmailParams) {
  // This check stands before run in each handler here, since everything inside the lambda
  // dereferences Notify.
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    api::EmailTestRequest body;
    // When decode returns false the lambda ends and writes nothing more, so the request gets a
    // single answer.
    if (!decode(w, r, body)) return;
    auto m = Notify->SendTest(r.ctx, principalOf(r).get(), establishmentId, body.to);
    // The status is 202 because the message is only queued at this point; the ID lets the client
    // refer to it later.
    writeJSON(w, 202, api::MessageQueued{m.ID});
  });
}

void PrintingHandlers::ListEmailTemplates(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    api::EmailTemplateList out;
    for (const auto& v : Notify->ListEmailTemplates(r.ctx, principalOf(r).get(), establishmentId)) {
      out.items.push_back(templateToAPI(v));
    }
    // The placeholders come from one constant of the domain and are listed once for the whole
    // answer, not for each template.
    for (auto name : notify::kAllowedPlaceholders) out.placeholders.emplace_back(name);
    writeJSON(w, 200, out);
  });
}

void PrintingHandlers::GetEmailTemplate(ResponseWriter& w, Request& r, std::string establishmentId,
                                api::EmailTemplateKind kind, api::EmailLocale locale) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    auto v = Notify->GetEmailTemplate(r.ctx, principalOf(r).get(), establishmentId, kind.Value(), locale.Value());
    // The same version goes to the header and into the body, so either can serve for the next
    // If-Match.
    writeVersioned(w, 200, v.Version, templateToAPI(v));
  });
}

void PrintingHandlers::UpdateEmailTemplate(ResponseWriter& w, Request& r, std::string establishmentId,
                                   api::EmailTemplateKind kind, api::EmailLocale locale,
                                   api::UpdateEmailTemplateParams params) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    // The header is read before the body, so a malformed If-Match such as "abc" is refused even
    // when the body is not JSON at all.
    const auto expected = templateIfMatch(params.IfMatch);
    api::EmailTemplateTexts body;
    if (!decode(w, r, body)) return;
    // The expected version sits between kind and locale, and the texts follow as subject, opening,
    // closing, signature. Keep this order when editing, as neighbouring texts are easy to swap
    // unnoticed.
    auto v = Notify->UpdateEmailTemplate(r.ctx, principalOf(r).get(), establishmentId, kind.Value(), expected,
                                         locale.Value(), body.subject, body.opening, body.closing, body.signature);
    writeVersioned(w, 200, v.Version, templateToAPI(v));
  });
}

void PrintingHandlers::ResetEmailTemplate(ResponseWriter& w, Request& r, std::string establishmentId,
                                  api::EmailTemplateKind kind, api::EmailLocale locale,
                                  api::ResetEmailTemplateParams params) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    const auto expected = templateIfMatch(params.IfMatch);
    auto v = Notify->ResetEmailTemplate(r.ctx, principalOf(r).get(), establishmentId, kind.Value(), expected,
                                        locale.Value());
    // A reset answers with the template as it now stands and its new version, so the client can go
    // on editing without reading it again.
    writeVersioned(w, 200, v.Version, templateToAPI(v));
  });
}

void PrintingHandlers::PreviewEmailTemplate(ResponseWriter& w, Request& r, std::string establishmentId,
                                    api::EmailTemplateKind kind, api::EmailLocale locale,
                                    api::PreviewEmailTemplateParams) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    api::EmailTemplateTexts body;
    if (!decode(w, r, body)) return;
    // The texts come from the request and not from storage, so a draft can be viewed before it is
    // saved.
    auto p = Notify->PreviewEmailTemplate(r.ctx, principalOf(r).get(), establishmentId, kind.Value(), locale.Value(),
                                          body.subject, body.opening, body.closing, body.signature);
    // Headers leave together with the status, so this has to come before writeJSON.
    noStore(w);
    writeJSON(w, 200, api::EmailTemplatePreview{p.HTML, p.Subject, p.Text});
  });
}

void PrintingHandlers::SendEmailTemplateTest(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::EmailTemplateKind kind, api::EmailLocale locale,
                                     api::SendEmailTemplateTestParams) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    api::EmailTemplateTexts body;
    if (!decode(w, r, body)) return;
    // The body holds only texts and no address; the recipient follows from the principal, unlike
    // SendTestEmail, which takes it from body.to.
    auto m = Notify->SendEmailTemplateTest(r.ctx, principalOf(r).get(), establishmentId, kind.Value(), locale.Value(),
                                           body.subject, body.opening, body.closing, body.signature);
    writeJSON(w, 202, api::MessageQueued{m.ID});
  });
}

}  // namespace velmora::http::admin
