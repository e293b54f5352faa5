// Sealed WebDAV settings, as standard padded base64 of:
//
//   offset  size    content
//   0       24      nonce, fresh for every sealing
//   24      n + 16  XChaCha20-Poly1305 of the n-byte JSON below, key = the vault key,
//                   associated data = kWebdavSealLabel; the 16-byte tag last
//
// JSON: {"url":"…","user":"…","pass":"…"}, compact, in that order.
#include "sync_control/webdav_seal.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace base = tolvarine_core::base;
namespace crypto = tolvarine_core::crypto;
using base::Json;
using base::SecretBytes;
using tolvarine_core::Error;
using tolvarine_core::fail;

void wipe_text(std::string& s) {
  base::wipe(s.data(), s.size());
}

// The whole buffer, not just the text: a moved-from short string keeps its old bytes.
void wipe_buffer(std::string& s) {
  s.resize(s.capacity());
  base::wipe(s.data(), s.size());
  s.clear();
}

// The password sits in the JSON tree's own strings too.
void wipe_strings(Json& j) {
  if (j.is_string()) {
    wipe_text(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& item : j) wipe_strings(item);
  }
}

class WipedJson {
 public:
  explicit WipedJson(Json j) : j_(std::move(j)) {}
  ~WipedJson() { wipe_strings(j_); }
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  const Json& get() const { return j_; }

 private:
  Json j_;
};

Error sentence(std::string_view text) {
  return Error::message(std::string(text));
}

}  // namespace

WebdavSecrets::~WebdavSecrets() {
  wipe_buffer(pass);
}

Result<SecretBytes> write_webdav_secrets(const WebdavSecrets& secrets) {
  Json j = Json::object();
  j["url"] = secrets.url;
  j["user"] = secrets.user;
  j["pass"] = secrets.pass;
  const WipedJson tree(std::move(j));
  TVR_TRY(std::string text, base::dump_json(tree.get()));
  SecretBytes out{std::string_view(text)};
  wipe_text(text);
  return out;
}

Result<WebdavSecrets> read_webdav_secrets(std::string_view text) {
  base::StrictJsonOptions options;
  // Members we do not read may hold any number; only a repeated key or our own members fail.
  options.defer_number_faults = true;
  TVR_TRY(Json parsed, base::parse_strict(text, options));
  const WipedJson tree(std::move(parsed));
  TVR_TRY(auto reader, base::ObjectReader::of(tree.get()));
  WebdavSecrets out;
  TVR_TRY(out.url, reader.string("url"));
  TVR_TRY(out.user, reader.string("user"));
  TVR_TRY(out.pass, reader.string("pass"));
  return out;
}

Result<std::string> seal_webdav(const crypto::Key& key, std::string_view url, std::string_view user,
                                std::string_view pass, base::RandomSource& random) {
  WebdavSecrets secrets{std::string(url), std::string(user), std::string(pass)};
  auto json = write_webdav_secrets(secrets);
  wipe_text(secrets.pass);
  if (!json) return fail(std::move(json).error());
  TVR_TRY(const crypto::Nonce nonce, crypto::random_array<crypto::kNonceLen>(random));
  TVR_TRY(std::vector<std::uint8_t> sealed,
          crypto::encrypt(key, nonce, crypto::as_bytes(kWebdavSealLabel), json->span()));
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return base::base64_encode(blob);
}

Result<WebdavSecrets> unseal_webdav(const crypto::Key& key, std::string_view sealed) {
  auto blob = base::base64_decode(sealed);
  if (!blob) return fail(sentence(kBlobEncoding));
  if (blob->size() < crypto::kNonceLen) return fail(sentence(kBlobTooShort));
  crypto::Nonce nonce{};
  std::copy_n(blob->begin(), crypto::kNonceLen, nonce.begin());
  const crypto::ByteView body = crypto::ByteView(*blob).subspan(crypto::kNonceLen);
  auto plain = crypto::decrypt(key, nonce, crypto::as_bytes(kWebdavSealLabel), body);
  if (!plain) return fail(sentence(kBlobDecrypt));
  auto secrets = read_webdav_secrets(plain->view());
  if (!secrets) return fail(sentence(kBlobPayload));
  return std::move(*secrets);
}

}  // namespace tolvarine_desktop::sync_control
