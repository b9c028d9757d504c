#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "signature/header_fields.h"
#include "signature/schemes.h"

// What checking and signing both compute from a rule: the key, the signed
// content, the MAC and its encoding. Only this module includes it.
namespace qv::signature::internal {

/// The HMAC key a rule makes of a secret. A key decoded from the secret is
/// cleared when this goes; a key that is the secret's text is only a view,
/// so the secret must outlive this.
class SigningKey {
 public:
  SigningKey(KeyForm form, std::string_view secret);
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  /// Nothing when the secret does not make a key of this form (not Base64,
  /// or no byte at all).
  std::optional<std::string_view> bytes() const;

 private:
  std::string_view text_;
  std::optional<std::string> decoded_;
};

/// The signed content of a rule, as parts to feed the MAC one after the
/// other, so that the body is never copied.
class SignedContent {
 public:
  /// `content` is the rule's template; the views must outlive this.
  SignedContent(std::string_view content, std::string_view id,
                std::string_view timestamp, std::string_view body);

  const std::string_view* begin() const { return parts_.data(); }
  const std::string_view* end() const { return parts_.data() + size_; }

 private:
  std::array<std::string_view, 8> parts_{};
  std::size_t size_ = 0;
};

/// The HMAC of `content` with the digest OpenSSL names `digest`; nothing
/// when OpenSSL fails.
[[nodiscard]] std::optional<std::string> Hmac(std::string_view digest,
                                              std::string_view key,
                                              const SignedContent& content);

[[nodiscard]] std::string Encode(Encoding encoding, std::string_view mac);
/// The bytes `text` stands for, or nothing when it is not of the encoding.
[[nodiscard]] std::optional<std::string> Decode(Encoding encoding,
                                                std::string_view text);

/// The first value of the field `name` (any case), or null.
[[nodiscard]] const std::string* FindField(const HeaderFields& fields,
                                           std::string_view name);

}  // namespace qv::signature::internal
