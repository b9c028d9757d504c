#include "signature/internal/signing.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/hex.h"

namespace qv::signature::internal {
namespace {

struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// Fetched once: a fetch takes a lock and searches the provider's store,
// and every event with a secret set makes at least one MAC. Never freed,
// like OpenSSL's own default library context.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// One HMAC context per digest and thread, made once and keyed anew for each
// MAC: making one per MAC (allocations, fetching the digest, copying the
// parameters) cost more than the MAC of a typical body. It keeps the state
// derived from the last key until the next one; the secrets themselves live
// as long. Null when OpenSSL fails.
EVP_MAC_CTX* ContextFor(std::string_view digest) {
  struct Made {
    std::string digest;
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> context;
  };
  thread_local std::vector<Made> made;
  for (const Made& m : made)
    if (m.digest == digest) return m.context.get();
  EVP_MAC* const mac = HmacAlgorithm();
  if (!mac) return nullptr;
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(EVP_MAC_CTX_new(mac));
  std::string name(digest);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
      OSSL_PARAM_construct_end()};
  if (!context || EVP_MAC_CTX_set_params(context.get(), params) != 1)
    return nullptr;
  made.push_back({std::move(name), std::move(context)});
  return made.back().context.get();
}

constexpr std::string_view kWhsecPrefix = "whsec_";

}  // namespace

SigningKey::SigningKey(KeyForm form, std::string_view secret) {
  if (form == KeyForm::kSecretText) {
    text_ = secret;
    return;
  }
  if (secret.starts_with(kWhsecPrefix))
    secret.remove_prefix(kWhsecPrefix.size());
  decoded_ = base64::Decode(secret);
}

SigningKey::~SigningKey() {
  if (decoded_) OPENSSL_cleanse(decoded_->data(), decoded_->size());
}

std::optional<std::string_view> SigningKey::bytes() const {
  const std::string_view key = decoded_ ? std::string_view(*decoded_) : text_;
  if (key.empty()) return std::nullopt;
  return key;
}

SignedContent::SignedContent(std::string_view content, std::string_view id,
                             std::string_view timestamp,
                             std::string_view body) {
  struct Slot {
    std::string_view name;
    std::string_view value;
  };
  const Slot slots[] = {
      {"{id}", id}, {"{timestamp}", timestamp}, {"{body}", body}};
  while (!content.empty() && size_ < parts_.size()) {
    const std::size_t open = content.find('{');
    if (open != 0) {
      parts_[size_++] = content.substr(0, open);
      if (open == content.npos) break;
      content.remove_prefix(open);
      continue;
    }
    bool known = false;
    for (const auto& [name, value] : slots) {
      if (content.starts_with(name)) {
        parts_[size_++] = value;
        content.remove_prefix(name.size());
        known = true;
        break;
      }
    }
    // The templates are ours; a brace that names nothing is text.
    if (!known) {
      parts_[size_++] = content.substr(0, 1);
      content.remove_prefix(1);
    }
  }
}

std::optional<std::string> Hmac(std::string_view digest, std::string_view key,
                                const SignedContent& content) {
  EVP_MAC_CTX* const context = ContextFor(digest);
  if (!context) return std::nullopt;
  // Keying anew starts a new MAC. OpenSSL keeps only what it derives from
  // the key, and clears it when the context goes.
  if (EVP_MAC_init(context, reinterpret_cast<const unsigned char*>(key.data()),
                   key.size(), nullptr) != 1) {
    return std::nullopt;
  }
  for (const std::string_view part : content) {
    if (EVP_MAC_update(context,
                       reinterpret_cast<const unsigned char*>(part.data()),
                       part.size()) != 1) {
      return std::nullopt;
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (EVP_MAC_final(context, out, &size, sizeof out) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Encode(Encoding encoding, std::string_view mac) {
  return encoding == Encoding::kHex ? hex::Encode(mac, hex::Case::kLower)
                                    : base64::Encode(mac);
}

std::optional<std::string> Decode(Encoding encoding, std::string_view text) {
  if (encoding == Encoding::kBase64) return base64::Decode(text);
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex::DigitValue(text[i]);
    const int low = hex::DigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

const std::string* FindField(const HeaderFields& fields,
                             std::string_view name) {
  for (const auto& [field, value] : fields)
    if (ascii::EqualsIgnoringCase(field, name)) return &value;
  return nullptr;
}

}  // namespace qv::signature::internal
