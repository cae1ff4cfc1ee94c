/*
 * Runs the key lookup against a fake keyring and real files in a temporary folder. Each World
 * starts with two empty stores, keyring first, and a test sets the fake's switches or writes
 * secret.key before it asks for the key. The checks cover which store answers, what is left on
 * disk and which error comes out.
 */
#include "desktop/secret.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "crypto/base64.h"
#include "desktop/testing.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Put;
using testing::Slurp;
using testing::TempDir;

// A credential store that can be locked, refuse writes or hang.
class FakeKeyring : public KeyringBackend {
 public:
  std::map<std::string, std::string> entries;
  bool locked = false;
  bool refuse_writes = false;
  std::chrono::milliseconds hang{0};

  // The sleep comes before the lock check, so a hanging store stays silent even if it is also
  // locked.
  std::optional<std::string> Read(const std::string& service, const std::string& account) override {
    std::this_thread::sleep_for(hang);
    if (locked) throw errors::Error("the collection is locked");
    auto it = entries.find(service + ":" + account);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void Write(const std::string& service, const std::string& account, const std::string& text) override {
    if (refuse_writes) throw errors::Error("write refused");
    entries[service + ":" + account] = text;
  }
};

// Members are built in this order and depend on it: the stores need dir and ring, and the list
// needs both stores. The 200 ms limits keep the timeout case short.
struct World {
  TempDir dir;
  std::shared_ptr<FakeKeyring> ring = std::make_shared<FakeKeyring>();
  std::shared_ptr<KeyringSecretStore> keyring =
      std::make_shared<KeyringSecretStore>(ring, dir.str(), std::chrono::milliseconds(200), std::chrono::milliseconds(200));
  std::shared_ptr<FileSecretStore> file = std::make_shared<FileSecretStore>(dir / "secret.key");
  SecretStores stores{keyring, file};
};

const std::string kKey(32, 'k');

TEST(ResolveSecretKey, FirstStartMakesOneKeyInTheFirstStoreThatTakesIt) {
  World w;
  auto k = ResolveSecretKey(Context::Background(), false, w.stores);
  EXPECT_EQ(k.Store, "keyring");
  EXPECT_EQ(k.Key.size(), 32u);
  EXPECT_FALSE(std::filesystem::exists(w.dir / "secret.key"));
  // This call says a database exists, so it can only read: an equal key proves that the first one
  // was saved.
  EXPECT_EQ(ResolveSecretKey(Context::Background(), true, w.stores).Key, k.Key);

  // Reading this keyring works and finds nothing; only the write fails, which sends the new key on
  // to the file.
  World refusing;
  refusing.ring->refuse_writes = true;
  auto f = ResolveSecretKey(Context::Background(), false, refusing.stores);
  EXPECT_EQ(f.Store, "file");
  EXPECT_EQ(Slurp(refusing.dir / "secret.key"), crypto::EncodeBase64(f.Key) + "\n");
  EXPECT_EQ(std::filesystem::status(refusing.dir / "secret.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(refusing.ring->entries.empty());
}

TEST(ResolveSecretKey, AnExistingDatabaseGetsItsKeyOrNothing) {
  {
    World w;  // key in the file, keyring empty: used, not copied
    // The spaces and line ends around the text must be trimmed before decoding.
    Put(w.dir / "secret.key", "  " + crypto::EncodeBase64(kKey) + "\r\n\n");
    auto k = ResolveSecretKey(Context::Background(), true, w.stores);
    EXPECT_EQ(k.Key, kKey);
    EXPECT_EQ(k.Store, "file");
    EXPECT_TRUE(w.ring->entries.empty());
  }
  {
    World w;  // both empty: refused, nothing made
    try {
      ResolveSecretKey(Context::Background(), true, w.stores);
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrSecretKeyMissing));
    }
    EXPECT_FALSE(std::filesystem::exists(w.dir / "secret.key"));
    EXPECT_TRUE(w.ring->entries.empty());
  }
  {
    World w;  // keyring locked, file holds the key: the file wins
    w.ring->locked = true;
    Put(w.dir / "secret.key", crypto::EncodeBase64(kKey));
    EXPECT_EQ(ResolveSecretKey(Context::Background(), true, w.stores).Key, kKey);
  }
  {
    World w;  // keyring silent past its limit, no file: the keychain error
    // One second against a 200 ms limit: the read gives up first, and the detached thread keeps
    // the fake alive through its own pointer after this World is gone.
    w.ring->hang = 1s;
    try {
      ResolveSecretKey(Context::Background(), true, w.stores);
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrKeychainUnavailable));
      EXPECT_TRUE(std::string_view(e.what()).starts_with(ErrKeychainUnavailable.what())) << e.what();
    }
  }
}

TEST(SecretFile, AKeyOfAnotherSizeIsCorruptedAndItsTextNeverShown) {
  const std::string secret_text = crypto::EncodeBase64(std::string(16, 's'));
  // Two texts decode well to 16 and 48 bytes, on either side of 32; the third is not base64.
  for (const std::string& text : {secret_text, crypto::EncodeBase64(std::string(48, 's')), std::string("!!notbase64!!")}) {
    World w;
    Put(w.dir / "secret.key", text);
    try {
      w.file->Get(Context::Background());
      FAIL() << text;
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("desktop: secret file is corrupted: ")) << e.what();
      EXPECT_EQ(std::string_view(e.what()).find(text), std::string_view::npos) << e.what();
    }
    // Without a database the broken key is replaced; with one it is refused, never replaced.
    EXPECT_ANY_THROW(ResolveSecretKey(Context::Background(), true, {w.file}));
    EXPECT_EQ(Slurp(w.dir / "secret.key"), text);
    // No database depends on the key now, so the read failure is passed over and a new key is
    // written to the same file.
    EXPECT_EQ(ResolveSecretKey(Context::Background(), false, {w.file}).Key.size(), 32u);
  }
}

TEST(KeyringAccount, OnePerCleanedFolder) {
  EXPECT_EQ(KeyringAccount("/home/a/data"), KeyringAccount("/home/a/./data/"));
  EXPECT_EQ(KeyringAccount("/home/a/data"), KeyringAccount("/home/a/x/../data"));
  // Letter case is kept, so these count as two folders.
  EXPECT_NE(KeyringAccount("/home/a/data"), KeyringAccount("/home/a/Data"));
  EXPECT_EQ(KeyringAccount("/x").size(), std::string("secret-key-").size() + 12);
  // An empty list is refused before a key is generated.
  EXPECT_THROW(LoadOrCreateSecretKey(Context::Background(), {}), errors::Error);
}

}  // namespace
}  // namespace velmora::desktop
