/*
 * Reads a 32-byte key from an ordered list of stores, or makes one. ResolveSecretKey is the entry
 * point: it reads through LoadSecretKey and turns to LoadOrCreateSecretKey when that fails and
 * there is no database. Both kinds of store keep base64 text and check it with DecodeKey on the
 * way back. Keyring calls go through WithTimeout, so a blocked backend cannot hold the caller.
 */
#include "desktop/secret.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/private_file.h"
#include "core/text.h"
#include "core/uuid.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "desktop/files.h"
#include "errors/prefixed.h"

namespace velmora::desktop {

namespace fs = std::filesystem;

namespace {

// Only keys of the key ring's own size are keys; the text itself never reaches a message.
std::string DecodeKey(std::string_view text, std::string_view corrupted) {
  std::string key;
  // Trimming comes first because Set ends the file with a line feed.
  errors::Prefixed(corrupted, [&] { key = crypto::DecodeBase64(TrimSpace(text)); });
  // Base64 of 16 bytes decodes well but stops here with "the key is 16 bytes, not 32".
  if (key.size() != kSecretKeySize) {
    throw errors::Error(fmt::format("{}: the key is {} bytes, not {}", corrupted, key.size(), kSecretKeySize));
  }
  return key;
}

// Runs op on a thread of its own and gives up at the limit or when ctx ends; a late answer is dropped.
template <class T>
T WithTimeout(const Context& ctx, std::chrono::milliseconds limit, std::function<T()> op) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  // Shared ownership keeps the slot alive for whichever side finishes last: after a timeout the
  // detached thread still writes here. For the same reason op must own what it uses.
  auto slot = std::make_shared<Slot>();
  std::thread([slot, op = std::move(op)] {
    std::optional<T> v;
    std::exception_ptr e;
    // An exception leaving the thread's function would end the process, so the slot carries it
    // over.
    try {
      v = op();
    } catch (...) {
      e = std::current_exception();
    }
    std::lock_guard lock(slot->mu);
    slot->value = std::move(v);
    slot->error = e;
    slot->done = true;
    slot->cv.notify_all();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(slot->mu);
  while (!slot->done) {
    if (ctx.Done()) std::rethrow_exception(ctx.Err());
    if (std::chrono::steady_clock::now() >= deadline) throw ErrDeadlineExceeded;
    // Nothing signals cv when ctx ends, so the wait wakes about every 20 ms to look again.
    slot->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (slot->error) std::rethrow_exception(slot->error);
  return std::move(*slot->value);
}

std::string JoinTexts(const std::vector<std::exception_ptr>& errs) {
  std::string out;
  for (const auto& e : errs) out += (out.empty() ? "" : "\n") + errors::Text(e);
  return out;
}

}  // namespace

std::string FileSecretStore::Get(const Context&) {
  std::error_code ec;
  // Links are not followed, so a dangling one counts as present and ends as a read error, not as a
  // missing key.
  if (!fs::exists(fs::symlink_status(path_, ec))) throw ErrSecretNotFound;
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    throw errors::Error(fmt::format("desktop: read secret file: open {}: {}", path_, std::strerror(errno)));
  }
  return DecodeKey(ss.str(), "desktop: secret file is corrupted");
}

void FileSecretStore::Set(const Context&, const std::string& key) {
  MakePrivateDir(fs::path(path_).parent_path().string());
  WritePrivateFile(path_, crypto::EncodeBase64(key) + "\n");
}

// The cleaning never looks at the disk: "/home/a/./data/" becomes "/home/a/data/", then
// "/home/a/data". A change to these steps can give an existing folder a new account, and its
// stored key is no longer found.
std::string KeyringAccount(const std::string& dataDir) {
  auto clean = fs::path(dataDir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return "secret-key-" + crypto::Sha256Hex(clean).substr(0, 12);
}

KeyringSecretStore::KeyringSecretStore(std::shared_ptr<KeyringBackend> backend, const std::string& dataDir,
                                       std::chrono::milliseconds readLimit, std::chrono::milliseconds writeLimit)
    : backend_(std::move(backend)),
      service_(kAppID),
      account_(KeyringAccount(dataDir)),
      read_limit_(readLimit),
      write_limit_(writeLimit) {}

std::string KeyringSecretStore::Get(const Context& ctx) {
  std::optional<std::string> text;
  try {
    // The lambda copies what it needs, since its thread may outlive this store. A timeout, an
    // ended ctx and a backend failure all become ErrKeychainUnavailable, with the cause kept
    // beside it.
    text = WithTimeout<std::optional<std::string>>(
        ctx, read_limit_, [b = backend_, s = service_, a = account_] { return b->Read(s, a); });
  } catch (...) {
    auto cause = std::current_exception();
    throw errors::Error(fmt::format("{}: keyring: {}", ErrKeychainUnavailable.what(), errors::Text(cause)),
                        {std::make_exception_ptr(ErrKeychainUnavailable), cause});
  }
  if (!text) throw ErrSecretNotFound;
  return DecodeKey(*text, "desktop: keyring secret is corrupted");
}

void KeyringSecretStore::Set(const Context& ctx, const std::string& key) {
  errors::Prefixed("desktop: keyring", [&] {
    WithTimeout<bool>(ctx, write_limit_, [b = backend_, s = service_, a = account_, t = crypto::EncodeBase64(key)] {
      b->Write(s, a, t);
      return true;
    });
  });
}

FoundKey LoadSecretKey(const Context& ctx, const SecretStores& stores) {
  std::vector<std::exception_ptr> failures;
  for (const auto& s : stores) {
    try {
      return {s->Get(ctx), s->Name()};
    } catch (const std::exception& e) {
      // A store without a key is passed over; other errors count only if no later store has the
      // key.
      if (errors::Is(e, ErrSecretNotFound)) continue;
      failures.push_back(std::make_exception_ptr(errors::Prefix(s->Name(), std::current_exception())));
    }
  }
  if (failures.empty()) throw ErrSecretNotFound;
  auto causes = failures;
  // ResolveSecretKey looks for this sentinel, so it is added whatever the stores threw, a
  // corrupted key included.
  causes.insert(causes.begin(), std::make_exception_ptr(ErrKeychainUnavailable));
  throw errors::Error(fmt::format("{}: {}", ErrKeychainUnavailable.what(), JoinTexts(failures)), std::move(causes));
}

// Read errors are ignored here, so a new key may replace an unreadable one: call it only while no
// database exists.
FoundKey LoadOrCreateSecretKey(const Context& ctx, const SecretStores& stores) {
  if (stores.empty()) throw errors::Error("desktop: no secret store");
  for (const auto& s : stores) {
    try {
      return {s->Get(ctx), s->Name()};
    } catch (const std::exception&) {
      // this store has no key for us: try the next one
    }
  }
  std::string key(kSecretKeySize, '\0');
  errors::Prefixed("desktop: generate secret key", [&] { RandomBytes(key.data(), key.size()); });
  std::vector<std::exception_ptr> refusals;
  for (const auto& s : stores) {
    try {
      s->Set(ctx, key);
      return {key, s->Name()};
    } catch (const std::exception&) {
      refusals.push_back(std::make_exception_ptr(errors::Prefix(s->Name(), std::current_exception())));
    }
  }
  throw errors::Join(refusals, "desktop: save secret key: " + JoinTexts(refusals));
}

FoundKey ResolveSecretKey(const Context& ctx, bool dbExists, const SecretStores& stores) {
  try {
    return LoadSecretKey(ctx, stores);
  } catch (const std::exception& e) {
    if (!dbExists) return LoadOrCreateSecretKey(ctx, stores);
    // A store that failed may still hold the key, so its error is passed on; ErrSecretKeyMissing
    // is left for the case where no store failed and none had a key.
    if (errors::Is(e, ErrKeychainUnavailable)) throw;
  }
  throw ErrSecretKeyMissing;
}

}  // namespace velmora::desktop
