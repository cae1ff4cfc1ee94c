#pragma once
// The database secret key of the desktop program: found in its stores in order, made only while
// the data folder holds no database yet.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "errors/errors.h"

namespace velmora::desktop {

inline const errors::Sentinel ErrSecretNotFound("desktop: secret not found");
inline const errors::Sentinel ErrKeychainUnavailable(
    "desktop: the keychain did not answer or is locked: unlock it (or allow the access) and open Velmora again");
inline const errors::Sentinel ErrSecretKeyMissing(
    "desktop: the secret key of the existing database was not found in the keychain or in the data folder");

inline constexpr std::size_t kSecretKeySize = 32;
// The application's reverse-domain identifier: the credential-store service and the autostart name.
inline constexpr std::string_view kAppID = "app.velmora.desktop";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored key; ErrSecretNotFound when there is none.
  virtual std::string Get(const Context& ctx) = 0;
  virtual std::string Name() const = 0;
  virtual void Set(const Context& ctx, const std::string& key) = 0;
};

// secret.key of the data folder: the key in standard base64 and a line feed, mode 0600.
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(std::string path) : path_(std::move(path)) {}
  std::string Get(const Context& ctx) override;
  std::string Name() const override { return "file"; }
  void Set(const Context& ctx, const std::string& key) override;

 private:
  std::string path_;
};

// The operating system's credential store, one entry per service and account.
class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  // nullopt when the entry does not exist; throws when the store fails.
  virtual std::optional<std::string> Read(const std::string& service, const std::string& account) = 0;
  virtual void Write(const std::string& service, const std::string& account, const std::string& text) = 0;
};

class KeyringSecretStore : public SecretStore {
 public:
  KeyringSecretStore(std::shared_ptr<KeyringBackend> backend, const std::string& dataDir,
                     std::chrono::milliseconds readLimit = std::chrono::seconds(90),
                     std::chrono::milliseconds writeLimit = std::chrono::seconds(15));
  std::string Get(const Context& ctx) override;
  std::string Name() const override { return "keyring"; }
  void Set(const Context& ctx, const std::string& key) override;
  const std::string& Account() const { return account_; }

 private:
  std::shared_ptr<KeyringBackend> backend_;
  std::string service_;
  std::string account_;
  std::chrono::milliseconds read_limit_;
  std::chrono::milliseconds write_limit_;
};

// "secret-key-" and 12 hex digits of the SHA-256 of the lexically cleaned folder path.
std::string KeyringAccount(const std::string& dataDir);

struct FoundKey {
  std::string Key;
  std::string Store;
};

using SecretStores = std::vector<std::shared_ptr<SecretStore>>;

FoundKey LoadSecretKey(const Context& ctx, const SecretStores& stores);
FoundKey LoadOrCreateSecretKey(const Context& ctx, const SecretStores& stores);
// Never makes a key for an existing database: ErrSecretKeyMissing, or the error wrapping
// ErrKeychainUnavailable when a store failed.
FoundKey ResolveSecretKey(const Context& ctx, bool dbExists, const SecretStores& stores);

}  // namespace velmora::desktop
