#include "platform/linux/session/LibsecretSecretStore.hpp"

#include <sys/file.h>
#include <unistd.h>

// The calls on an item's D-Bus path (the read below) are in the part of libsecret's interface it marks as subject
// to change; they have not changed since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/AppPaths.hpp"
#include "base/LateBoundLibrary.hpp"
#include "base/SecureLocalFile.hpp"

namespace roridud {
namespace {

// libsecret is opened at the store's first use, on the thread that opens the store, rather than loaded with the
// program: with GIO and what that brings (mount, blkid, SELinux) it is a large share of what the dynamic loader
// would otherwise bind before the launch even begins. Not found or incomplete, the store is unreachable.
struct Libsecret {
  decltype(&secret_password_lookupv_binary_sync) lookup = nullptr;
  decltype(&secret_password_storev_binary_sync) store = nullptr;
  decltype(&secret_password_clearv_sync) clear = nullptr;
  decltype(&secret_password_searchv_sync) search = nullptr;
  decltype(&secret_retrievable_get_attributes) attributes = nullptr;
  decltype(&secret_value_new) valueNew = nullptr;
  decltype(&secret_value_get) valueGet = nullptr;
  decltype(&secret_value_unref) valueUnref = nullptr;
  decltype(&secret_error_get_quark) errorQuark = nullptr;
  decltype(&secret_service_get_sync) serviceGet = nullptr;
  decltype(&secret_service_search_for_dbus_paths_sync) searchPaths = nullptr;
  decltype(&secret_service_get_session_dbus_path) sessionPath = nullptr;
  decltype(&secret_service_decode_dbus_secret) decodeSecret = nullptr;
  // GIO's, reached through libsecret, which brings it.
  decltype(&g_dbus_proxy_get_connection) proxyConnection = nullptr;
  decltype(&g_dbus_proxy_get_name) proxyName = nullptr;
  decltype(&g_dbus_connection_call_sync) callSync = nullptr;
  decltype(&g_dbus_connection_set_exit_on_close) setExitOnClose = nullptr;
  bool loaded = false;
};

const Libsecret& libsecret() {
  static const Libsecret functions = [] {
    Libsecret f;
    const LateBoundLibrary library("libsecret-1.so.0");
    f.loaded = library.bind(f.lookup, "secret_password_lookupv_binary_sync") &&
               library.bind(f.store, "secret_password_storev_binary_sync") &&
               library.bind(f.clear, "secret_password_clearv_sync") &&
               library.bind(f.search, "secret_password_searchv_sync") &&
               library.bind(f.attributes, "secret_retrievable_get_attributes") &&
               library.bind(f.valueNew, "secret_value_new") && library.bind(f.valueGet, "secret_value_get") &&
               library.bind(f.valueUnref, "secret_value_unref") &&
               library.bind(f.errorQuark, "secret_error_get_quark") &&
               library.bind(f.serviceGet, "secret_service_get_sync") &&
               library.bind(f.searchPaths, "secret_service_search_for_dbus_paths_sync") &&
               library.bind(f.sessionPath, "secret_service_get_session_dbus_path") &&
               library.bind(f.decodeSecret, "secret_service_decode_dbus_secret") &&
               library.bind(f.proxyConnection, "g_dbus_proxy_get_connection") &&
               library.bind(f.proxyName, "g_dbus_proxy_get_name") &&
               library.bind(f.callSync, "g_dbus_connection_call_sync") &&
               library.bind(f.setExitOnClose, "g_dbus_connection_set_exit_on_close");
    return f;
  }();
  return functions;
}

const SecretSchema* genericPasswordSchema() {
  static const SecretSchema schema = {
      "org.roridud.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  [[nodiscard]] std::int32_t status() const {
    if (error->domain == libsecret().errorQuark() && error->code == SECRET_ERROR_IS_LOCKED) {
      return secret_status::interactionNotAllowed;
    }
    return secret_status::notAvailable;
  }
};

// Attribute table over strings that outlive it (the table does not own them).
class Attributes {
 public:
  Attributes(const std::string& service, const std::string* account)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (account != nullptr) g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account->c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  [[nodiscard]] GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

// Holds an exclusive flock on the owner-only lock file for its lifetime; not held when the file or its folder
// is unfit (not the user's, not owner-only, a link) or cannot be locked.
class AddLock {
 public:
  explicit AddLock(const std::filesystem::path& path) {
    try {
      descriptor_ = SecureLocalFile::openOwnerOnlyLockFile(path.parent_path(), path.filename().c_str());
    } catch (const SecureLocalFileFailure&) {
      return;
    }
    int result;
    do {
      result = ::flock(descriptor_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) release();
  }
  ~AddLock() { release(); }
  AddLock(const AddLock&) = delete;
  AddLock& operator=(const AddLock&) = delete;
  [[nodiscard]] bool held() const { return descriptor_ >= 0; }

 private:
  void release() {
    if (descriptor_ >= 0) ::close(descriptor_);  // closing drops the flock
    descriptor_ = -1;
  }
  int descriptor_ = -1;
};

// The value's bytes, straight from libsecret's non-pageable memory into wiped memory, never through a plain buffer;
// the value is released.
SecretReadResult takeValue(SecretValue* value) {
  gsize length = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(libsecret().valueGet(value, &length));
  SecretReadResult result{secret_status::success, SecretBytes(ByteView(bytes, length))};
  libsecret().valueUnref(value);
  return result;
}

// libsecret's own lookup, which also unlocks a locked item (a prompt).
SecretReadResult lookupUnlocking(const std::string& service, const std::string& account) {
  const Attributes attributes(service, &account);
  ErrorHolder holder;
  SecretValue* value = libsecret().lookup(genericPasswordSchema(), attributes.get(), nullptr, &holder.error);
  if (holder.error != nullptr) return {holder.status(), std::nullopt};
  if (value == nullptr) return {secret_status::itemNotFound, std::nullopt};
  return takeValue(value);
}

// Releases what GLib handed out when the scope ends.
template <class Object, void (*release)(Object*)>
struct Released {
  Object* object = nullptr;
  ~Released() {
    if (object != nullptr) release(object);
  }
};
void releaseService(SecretService* service) { g_object_unref(service); }

// The item's secret, read as libsecret's lookup reads it (the matching items' paths, then the first unlocked one's
// secret over the service's open session), but with the secret asked for and its reply kept here: libsecret
// 0.20's own reading keeps about 1.7 KB of every reply it decodes, and the program reads the store's key at every
// save of its recent results, once a dictation. An item found only locked is left to libsecret's lookup.
SecretReadResult lookup(const std::string& service, const std::string& account) {
  const Libsecret& f = libsecret();
  ErrorHolder holder;
  Released<SecretService, releaseService> secretService{f.serviceGet(SECRET_SERVICE_OPEN_SESSION, nullptr, &holder.error)};
  if (holder.error != nullptr || secretService.object == nullptr) {
    return {holder.error != nullptr ? holder.status() : secret_status::notAvailable, std::nullopt};
  }
  // The Secret Service is on GIO's shared session connection, which by default raises SIGTERM in this process
  // when the session bus goes away: the program watches the bus itself and keeps the user's work, so a library
  // does not end it.
  f.setExitOnClose(f.proxyConnection(reinterpret_cast<GDBusProxy*>(secretService.object)), FALSE);
  Attributes attributes(service, &account);
  g_hash_table_insert(attributes.get(), const_cast<char*>("xdg:schema"), const_cast<char*>(genericPasswordSchema()->name));
  Released<gchar*, g_strfreev> unlocked;
  Released<gchar*, g_strfreev> locked;
  if (!f.searchPaths(secretService.object, nullptr, attributes.get(), nullptr, &unlocked.object, &locked.object,
                     &holder.error)) {
    return {holder.error != nullptr ? holder.status() : secret_status::notAvailable, std::nullopt};
  }
  if (unlocked.object == nullptr || unlocked.object[0] == nullptr) {
    if (locked.object != nullptr && locked.object[0] != nullptr) return lookupUnlocking(service, account);
    return {secret_status::itemNotFound, std::nullopt};
  }
  const gchar* session = f.sessionPath(secretService.object);
  if (session == nullptr) return {secret_status::notAvailable, std::nullopt};
  // The checked cast would need GIO's type at link time; a SecretService is a GDBusProxy.
  auto* proxy = reinterpret_cast<GDBusProxy*>(secretService.object);
  const gchar* const paths[] = {unlocked.object[0], nullptr};
  Released<GVariant, g_variant_unref> reply{f.callSync(
      f.proxyConnection(proxy), f.proxyName(proxy), "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "GetSecrets", g_variant_new("(^aoo)", paths, session), G_VARIANT_TYPE("(a{o(oayays)})"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &holder.error)};
  if (holder.error != nullptr || reply.object == nullptr) {
    return {holder.error != nullptr ? holder.status() : secret_status::notAvailable, std::nullopt};
  }
  Released<GVariant, g_variant_unref> secrets{g_variant_get_child_value(reply.object, 0)};
  Released<GVariant, g_variant_unref> secret{
      g_variant_lookup_value(secrets.object, unlocked.object[0], G_VARIANT_TYPE("(oayays)"))};
  // Deleted between the two calls.
  if (secret.object == nullptr) return {secret_status::itemNotFound, std::nullopt};
  SecretValue* value = f.decodeSecret(secretService.object, secret.object);
  if (value == nullptr) return {secret_status::notAvailable, std::nullopt};
  return takeValue(value);
}

}  // namespace

struct LibsecretSecretStore::Calls {
  using Job = std::function<void()>;
  std::mutex mutex;
  // A job queued, a job's result in, or the cancellation.
  std::condition_variable changed;
  std::deque<Job> jobs;
  bool threadStarted = false;
  bool cancelled = false;

  // Runs the jobs in order until cancelled; abandoned then, with whatever job it is still inside.
  static void serve(const std::shared_ptr<Calls>& calls) {
    std::unique_lock lock(calls->mutex);
    for (;;) {
      calls->changed.wait(lock, [&] { return calls->cancelled || !calls->jobs.empty(); });
      if (calls->cancelled) {
        calls->jobs.clear();
        return;
      }
      Job job = std::move(calls->jobs.front());
      calls->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  [[nodiscard]] bool isCancelled() {
    const std::lock_guard guard(mutex);
    return cancelled;
  }

  // Under `mutex`: the thread runs, started now if it was not.
  static bool startThread(const std::shared_ptr<Calls>& calls) {
    if (calls->threadStarted) return true;
    try {
      std::thread([calls] { serve(calls); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    calls->threadStarted = true;
    return true;
  }

  // `job` queued for the thread, nobody waiting for it; false when it cannot run (no thread, or cancelled).
  static bool post(const std::shared_ptr<Calls>& calls, Job job) {
    {
      const std::lock_guard guard(calls->mutex);
      if (calls->cancelled || !startThread(calls)) return false;
      calls->jobs.push_back(std::move(job));
    }
    calls->changed.notify_all();
    return true;
  }

  // `body` on the calling thread; `unavailable` when there is no libsecret, the
  // store was cancelled, or it is cancelled while the caller waits (the body may still run to its end, unseen).
  template <class Result>
  static Result run(const std::shared_ptr<Calls>& calls, Result unavailable, std::function<Result()> body) {
    if (!libsecret().loaded) return unavailable;
    struct Outcome {
      std::optional<Result> result;
    };
    const auto outcome = std::make_shared<Outcome>();
    std::unique_lock lock(calls->mutex);
    if (calls->cancelled || !startThread(calls)) return unavailable;
    // The job holds the call state weakly: the thread holds it for as long as it runs the job.
    calls->jobs.push_back([weak = std::weak_ptr<Calls>(calls), outcome, body = std::move(body)]() {
      Result result = body();
      const auto self = weak.lock();
      if (!self) return;
      {
        const std::lock_guard guard(self->mutex);
        outcome->result = std::move(result);
      }
      self->changed.notify_all();
    });
    calls->changed.notify_all();
    calls->changed.wait(lock, [&] { return outcome->result.has_value() || calls->cancelled; });
    if (!outcome->result) return unavailable;
    return std::move(*outcome->result);
  }
};

LibsecretSecretStore::LibsecretSecretStore(std::filesystem::path lockFile)
    : lockFile_(std::move(lockFile)), calls_(std::make_shared<Calls>()) {}

// The thread ends after the call it may be inside, or never: it is not this destructor's to wait for.
LibsecretSecretStore::~LibsecretSecretStore() { cancelForShutdown(); }

std::filesystem::path LibsecretSecretStore::defaultLockFile() {
  return AppPaths::applicationSupport() / "secret-store.lock";
}

void LibsecretSecretStore::cancelForShutdown() {
  {
    const std::lock_guard guard(calls_->mutex);
    calls_->cancelled = true;
  }
  calls_->changed.notify_all();
  // The call in flight is left to end by itself, never cancelled: libsecret answers a cancel by dismissing the
  // unlock prompt, and gnome-keyring 42 aborts when a prompt is dismissed while its prompter is still opening
  // (the user's keyring daemon gone, its login collection with it, until their next login). A quitting program's
  // closed connection it handles cleanly, and no caller waits for the call any longer.
}

SecretReadResult LibsecretSecretStore::read(std::string_view service, std::string_view account) {
  return Calls::run<SecretReadResult>(
      calls_, {secret_status::notAvailable, std::nullopt},
      [service = std::string(service), account = std::string(account)]() {
        return lookup(service, account);
      });
}

void LibsecretSecretStore::readInBackground(std::string_view service, std::string_view account,
                                            CancellationToken unwanted, ReadCompletion done) {
  if (!libsecret().loaded) {
    if (!unwanted.isCancelled()) done({secret_status::notAvailable, std::nullopt});
    return;
  }
  // The job holds the call state weakly, as a waited-for call does.
  (void)Calls::post(calls_, [weak = std::weak_ptr<Calls>(calls_), service = std::string(service),
                             account = std::string(account), unwanted = std::move(unwanted),
                             done = std::move(done)]() {
    if (unwanted.isCancelled()) return;
    SecretReadResult result = lookup(service, account);
    const auto calls = weak.lock();
    if (!calls) return;
    const std::lock_guard guard(calls->mutex);
    if (calls->cancelled || unwanted.isCancelled()) return;
    done(std::move(result));
  });
}

std::int32_t LibsecretSecretStore::add(std::string_view service, std::string_view account, ByteView data,
                                       const SecretItemAttributes& attributes) {
  if (attributes.synchronizable || attributes.accessibility != SecretAccessibility::afterFirstUnlockThisDeviceOnly) {
    return secret_status::badParameter;
  }
  // The bytes are the thread's own copy, wiped when the job goes.
  auto secret = std::make_shared<SecretBytes>(data);
  return Calls::run<std::int32_t>(
      calls_, secret_status::notAvailable,
      [service = std::string(service), account = std::string(account), secret, lockFile = lockFile_,
       weak = std::weak_ptr<Calls>(calls_)]() -> std::int32_t {
        const AddLock lock(lockFile);
        if (!lock.held()) return secret_status::notAvailable;

        // Storing replaces an item with the same attributes, so look first, under the lock.
        const SecretReadResult existing = lookup(service, account);
        if (existing.status == secret_status::success) return secret_status::duplicateItem;
        if (existing.status != secret_status::itemNotFound) return existing.status;
        // The program may have quit while the look waited: nothing is stored after that.
        const auto calls = weak.lock();
        if (!calls || calls->isCancelled()) return secret_status::notAvailable;

        const Attributes table(service, &account);
        const std::string label = service + " (" + account + ")";
        SecretValue* value =
            libsecret().valueNew(reinterpret_cast<const gchar*>(secret->view().data()),
                                 static_cast<gssize>(secret->size()), "application/octet-stream");
        ErrorHolder holder;
        const gboolean stored = libsecret().store(genericPasswordSchema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value, nullptr, &holder.error);
        libsecret().valueUnref(value);
        if (holder.error != nullptr) return holder.status();
        return stored ? secret_status::success : secret_status::notAvailable;
      });
}

std::int32_t LibsecretSecretStore::remove(std::string_view service, std::string_view account) {
  return Calls::run<std::int32_t>(
      calls_, secret_status::notAvailable,
      [service = std::string(service), account = std::string(account)]() -> std::int32_t {
        const Attributes table(service, &account);
        ErrorHolder holder;
        const gboolean removed = libsecret().clear(genericPasswordSchema(), table.get(), nullptr, &holder.error);
        if (holder.error != nullptr) return holder.status();
        return removed ? secret_status::success : secret_status::itemNotFound;
      });
}

SecretListResult LibsecretSecretStore::list(std::string_view service) {
  return Calls::run<SecretListResult>(
      calls_, {secret_status::notAvailable, {}}, [service = std::string(service)]() {
        const Attributes table(service, nullptr);
        ErrorHolder holder;
        GList* found = libsecret().search(genericPasswordSchema(), table.get(), SECRET_SEARCH_ALL, nullptr, &holder.error);
        if (holder.error != nullptr) return SecretListResult{holder.status(), {}};
        SecretListResult result;
        for (GList* node = found; node != nullptr; node = node->next) {
          // The search answers retrievables only; the checked cast would need libsecret's type at link time.
          GHashTable* attributes = libsecret().attributes(static_cast<SecretRetrievable*>(node->data));
          if (const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"))) {
            result.accounts.emplace_back(account);
          }
          g_hash_table_unref(attributes);
        }
        g_list_free_full(found, g_object_unref);
        std::sort(result.accounts.begin(), result.accounts.end());
        return result;
      });
}

}  // namespace roridud
