/*
 * Answers the desktop endpoints by checking who asks, decoding the body, calling the control or
 * the identity service and writing the result as an API record. The first-run operations need no
 * signed-in user and are guarded by the setup token and by the absence of users; the others start
 * with the owner check and stop when it has written a refusal. The work runs inside admin::Run, so
 * errors thrown by the control or the services are left to it instead of being handled in each
 * method. Handlers without a control answer not_found throughout.
 */
#include "http/desktop/handlers.h"

#include <algorithm>
#include <exception>

#include "core/freetext.h"
#include "core/text.h"
#include "desktop/control/control.h"
#include "desktop/errors.h"
#include "domain/auth/password.h"
#include "domain/auth/service.h"
#include "http/admin/kit.h"
#include "http/api/contract/device_types.h"

namespace velmora::http::desktop {
namespace {

namespace control = velmora::desktop::control;
using admin::decode;
using admin::writeJSON;

// Compared with size(), so it counts bytes: 100 letters "è" of two bytes each just fit, 101 do
// not.
constexpr std::size_t kMaxNameBytes = 200;

// The form as typed: the e-mail address stays the exact text, so that a display name or angle
// brackets can be refused instead of being quietly taken apart.
struct FirstRunBody {
  std::string email;
  std::string name;
  std::string organization_name;
  std::string password;
  std::string setup_token;
};

// A member left out reads as empty, so that the form's own checks name it with their sentence.
void ReadJSON(const api::Json& j, FirstRunBody& out) {
  api::RequireObject(j);
  // All five reads report into the same faults, and the throw comes after the last one, so a wrong
  // type in one member does not hide the others.
  api::Faults faults;
  api::ReadDefaulted(j, "email", out.email, faults);
  api::ReadDefaulted(j, "name", out.name, faults);
  api::ReadDefaulted(j, "organization_name", out.organization_name, faults);
  api::ReadDefaulted(j, "password", out.password, faults);
  api::ReadDefaulted(j, "setup_token", out.setup_token, faults);
  faults.ThrowIfAny();
}

bool bareEmail(std::string_view text) {
  auto parsed = api::ParseMailAddress(text);
  return parsed && *parsed == TrimSpace(text) && parsed->find('.') != std::string::npos;
}

bool filledUpTo200(std::string_view text) {
  // Trimmed before measuring, so surrounding spaces neither fill an empty name nor push a 200-byte
  // one over the limit.
  auto t = TrimSpace(text);
  return !t.empty() && t.size() <= kMaxNameBytes;
}

bool passwordAccepted(std::string_view password) {
  try {
    auth::ValidatePassword(password);
    return true;
  } catch (const std::exception& e) {
    // Only the weak-password error is a verdict on the input. Anything else is rethrown, so that
    // an internal failure is not shown to the user as a bad password.
    if (errors::Is(e, auth::ErrWeakPassword)) return false;
    throw;
  }
}

api::DesktopSettings SettingsToAPI(const control::Settings& s) {
  return api::DesktopSettings{.autostart = s.Autostart,
                              .backup_daily = s.BackupDaily,
                              .backup_dir = s.BackupDir,
                              .backup_on_exit = s.BackupOnExit,
                              .backup_retention = s.BackupRetention,
                              .keep_running_in_tray = s.KeepRunningInTray,
                              .lan_enabled = s.LANEnabled,
                              .lan_port = s.LANPort,
                              .update_check = s.UpdateCheck};
}

api::DesktopBackup BackupToAPI(const control::Backup& b) {
  return api::DesktopBackup{.created_at = b.CreatedAt,
                            .name = b.Name,
                            .reason = api::DesktopBackupReason(b.Reason),
                            .size_bytes = b.SizeBytes};
}

// A name that could reach outside the backup folder if anyone ever joined it into a path.
bool pathLike(std::string_view name) {
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it and hold only the two slashes.
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

}  // namespace

std::vector<api::FieldError> validateFirstRun(std::string_view email, std::string_view name,
                                              std::string_view organization_name, std::string_view password,
                                              std::string_view setup_token) {
  // Stays empty when the form is accepted. Each field adds at most one entry, and all fields are
  // checked even after one has failed. The token is only checked for being present here; whether
  // it is the right one is decided when it is consumed.
  std::vector<api::FieldError> out;
  if (TrimSpace(setup_token).empty()) out.push_back({"setup_token", "Collegamento di configurazione mancante."});
  if (!bareEmail(email)) out.push_back({"email", "Inserisci un indirizzo email valido."});
  if (!filledUpTo200(name))
    out.push_back({"name", "Inserisci il tuo nome."});
  else if (HasControlChars(name))
    out.push_back({"name", kControlCharsMessage});
  if (!filledUpTo200(organization_name))
    out.push_back({"organization_name", "Inserisci il nome dell'azienda."});
  else if (HasControlChars(organization_name))
    out.push_back({"organization_name", kControlCharsMessage});
  if (!passwordAccepted(password)) out.push_back({"password", "La password deve avere almeno 10 caratteri."});
  return out;
}

// The order decides the answer: 404 without a control, 401 without a principal, 403 for the wrong
// one. A caller must return at once on false, since the response is already written; on true it
// may use Control without a null check.
bool Handlers::owner(api::ResponseWriter& w, const api::Request& r) const {
  if (!Control) {
    problem::Write(w, &r, "not_found");
    return false;
  }
  auto p = admin::principalOf(r);
  if (!p) {
    problem::Write(w, &r, "unauthorized");
    return false;
  }
  // The kind is checked as well as the role, so an API key is refused whatever scopes it holds.
  if (p->Kind != auth::KindUser || !p->HasRole("owner")) {
    problem::Write(w, &r, "forbidden");
    return false;
  }
  return true;
}

void Handlers::GetFirstRunStatus(api::ResponseWriter& w, api::Request& r) {
  if (!Control) return problem::Write(w, &r, "not_found");
  if (!Users) return admin::notImplemented(w, r);
  // The form is required exactly as long as no user exists, hence the negation.
  admin::Run(w, r, Log.get(), [&] { writeJSON(w, 200, api::FirstRunStatus{.required = !Users->AnyUser(r.ctx)}); });
}

// Goes from the cheapest check to the lasting change: body, form, existing users, token together
// with creation, then sign-in. The token is touched only once everything before it has passed, so
// a mistyped form does not use it up.
void Handlers::CompleteFirstRun(api::ResponseWriter& w, api::Request& r) {
  if (!Control) return problem::Write(w, &r, "not_found");
  if (!Users || !Auth) return admin::notImplemented(w, r);
  admin::Run(w, r, Log.get(), [&] {
    FirstRunBody body;
    // On false the refusal is already written, so nothing more may be sent.
    if (!decode(w, r, body)) return;
    auto fields = validateFirstRun(body.email, body.name, body.organization_name, body.password, body.setup_token);
    if (!fields.empty()) return problem::Write(w, &r, "validation_failed", {problem::Fields(std::move(fields))});
    // Comes before the token, so that a finished setup answers setup_completed whichever token is
    // sent. It cannot exclude a second request creating its owner right after this check;
    // OnlyIfNoUsers below covers that case.
    if (Users->AnyUser(r.ctx)) return problem::Write(w, &r, "setup_completed");

    std::string user_id;
    try {
      // The owner is created inside the token's callback, which ties the two together: a wrong
      // token creates nobody, and a creation that throws passes through the control, which can
      // then leave the token usable for another try.
      Control->ConsumeSetupToken(body.setup_token, [&] {
        auto res = Auth->CreateOwner(r.ctx, {.Email = body.email,
                                             .Name = body.name,
                                             .Password = body.password,
                                             .OrganizationName = body.organization_name,
                                             .Locale = "",
                                             .OnlyIfNoUsers = true,
                                             .Source = "desktop_first_run"});
        // Kept outside the callback, because the result ends with it and the log line below needs
        // the id.
        user_id = res.User.ID;
      });
    } catch (const std::exception& e) {
      // Another first run got there first.
      if (errors::Is(e, auth::ErrUsersExist) || errors::Is(e, auth::ErrUserExists)) {
        return problem::Write(w, &r, "setup_completed");
      }
      throw;  // a wrong or used token is answered by the error table
    }

    auto info = admin::requestInfo(r);
    // The new owner is signed in with the credentials just accepted, so the panel goes on without
    // a login form. This must follow the creation, as the account does not exist before it.
    auto session = Auth->Login(r.ctx, {.Email = body.email,
                                       .Password = body.password,
                                       .TOTPCode = "",
                                       .IP = info->ClientIP,
                                       .UserAgent = admin::userAgent(r),
                                       .PreviousToken = ""});
    // The cookies travel as headers, so they have to be set before writeJSON sends the status and
    // body.
    admin::setSignInCookies(w, r, session.Token, session.ExpiresAt, Auth->SessionTTL(), SecureCookies);
    if (Log) Log->Info("desktop first run completed", {{"user_id", user_id}});
    writeJSON(w, 201, admin::MeFromPrincipal(session.Principal));
  });
}

void Handlers::GetDesktopSettings(api::ResponseWriter& w, api::Request& r) {
  if (!owner(w, r)) return;
  admin::Run(w, r, Log.get(), [&] { writeJSON(w, 200, SettingsToAPI(Control->Settings(r.ctx))); });
}

void Handlers::UpdateDesktopSettings(api::ResponseWriter& w, api::Request& r, api::UpdateDesktopSettingsParams) {
  if (!owner(w, r)) return;
  admin::Run(w, r, Log.get(), [&] {
    api::DesktopSettingsRequest body;
    std::vector<api::MemberFault> faults;
    // Faults of single members are handed back here instead of being answered, so that the refusal
    // below can name them all at once. False means the body was refused as a whole and already
    // answered.
    if (!admin::decodeKeepingFaults(w, r, body, faults)) return;
    if (!faults.empty()) {
      std::string missing;
      std::vector<api::FieldError> fields;
      for (const auto& f : faults) {
        // Every fault becomes a field error, but only absent required members enter the sentence:
        // a body without folder and retention gives "backup_dir, backup_retention", while a member
        // of the wrong type is named in the fields alone.
        if (f.message == api::kRequiredMember) missing += (missing.empty() ? "" : ", ") + f.member;
        fields.push_back({f.member, f.message});
      }
      std::vector<problem::Option> options{problem::Fields(std::move(fields))};
      // Without an absent member the sentence would have nothing to list, so the detail is left
      // off.
      if (!missing.empty()) {
        options.push_back(problem::Detail("Impostazioni incomplete, mancano: " + missing +
                                          ". Le altre si possono omettere: un'opzione non inviata è disattivata."));
      }
      return problem::Write(w, &r, "validation_failed", options);
    }
    // Needed for the tray switch, which keeps its stored value when left out. An absent port is
    // passed on as 0 and left to the control to settle.
    const auto current = Control->Settings(r.ctx);
    // The whole record is replaced: a member left out is switched off, except the two that
    // older panels do not send.
    control::Settings next{.BackupDir = body.backup_dir,
                           .BackupRetention = body.backup_retention,
                           .BackupDaily = body.backup_daily.value_or(false),
                           .BackupOnExit = body.backup_on_exit.value_or(false),
                           .UpdateCheck = body.update_check.value_or(false),
                           .Autostart = body.autostart.value_or(false),
                           .LANEnabled = body.lan_enabled.value_or(false),
                           .LANPort = body.lan_port.value_or(0),
                           .KeepRunningInTray = body.keep_running_in_tray.value_or(current.KeepRunningInTray)};
    // Answers with what the control returns and not with next, so that values it adjusted, such as
    // a port sent as 0, reach the panel as stored.
    writeJSON(w, 200, SettingsToAPI(Control->UpdateSettings(r.ctx, next)));
  });
}

void Handlers::ListDesktopBackups(api::ResponseWriter& w, api::Request& r) {
  if (!owner(w, r)) return;
  admin::Run(w, r, Log.get(), [&] {
    auto list = Control->Backups(r.ctx);
    api::DesktopBackupList out{.directory = list.Dir, .items = {}};
    out.items.reserve(list.Items.size());
    for (const auto& b : list.Items) out.items.push_back(BackupToAPI(b));
    writeJSON(w, 200, out);
  });
}

void Handlers::CreateDesktopBackup(api::ResponseWriter& w, api::Request& r, api::CreateDesktopBackupParams) {
  if (!owner(w, r)) return;
  // The reason marks a backup taken on request and is listed with it, as "daily" is for others.
  admin::Run(w, r, Log.get(), [&] { writeJSON(w, 201, BackupToAPI(Control->BackupNow(r.ctx, "manual"))); });
}

void Handlers::RestoreDesktopBackup(api::ResponseWriter& w, api::Request& r, std::string backupName,
                                    api::RestoreDesktopBackupParams) {
  if (!owner(w, r)) return;
  admin::Run(w, r, Log.get(), [&] {
    // The name comes from the address bar: it must be one of the listed files, spelled exactly,
    // so nothing the client writes ever becomes part of a path.
    if (pathLike(backupName)) throw velmora::desktop::ErrBackupNotFound;
    auto list = Control->Backups(r.ctx);
    // Compared byte for byte, with no trimming or change of case: "VELMORA-2026-07-01.DB" does not
    // find "velmora-2026-07-01.db".
    auto it = std::find_if(list.Items.begin(), list.Items.end(),
                           [&](const control::Backup& b) { return b.Name == backupName; });
    if (it == list.Items.end()) throw velmora::desktop::ErrBackupNotFound;
    // Passes on the name from the list, not the client's text. The control may still refuse by
    // throwing, for instance while another restore is waiting.
    auto b = Control->ScheduleRestore(r.ctx, it->Name);
    // 202 and not 200, because the restore has only been scheduled and takes effect with a
    // restart.
    writeJSON(w, 202, api::DesktopRestoreScheduled{.backup = BackupToAPI(b), .restart_required = true});
  });
}

}  // namespace velmora::http::desktop
