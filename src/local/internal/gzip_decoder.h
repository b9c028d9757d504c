#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct z_stream_s;

namespace qv::local {

/// Decodes a gzip body piece by piece, and never more of it than the caller
/// has room for: a small body that inflates to gigabytes costs no more than
/// the bytes kept. A body may hold several gzip members one after the other
/// (as `cat a.gz b.gz` makes); their texts join. Bytes after a member that
/// start no new member are ignored, as gzip(1) does with trailing garbage.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Decodes `input`, appending to `out` until `out` holds `limit` bytes,
  /// the rest is ignored or `input` is used up. Returns how many bytes of
  /// `input` were used (ignored bytes are not). Fails on bytes that are no
  /// gzip member where one was expected or has begun.
  [[nodiscard]] Result<std::size_t> Decode(std::string_view input,
                                           std::string& out, std::size_t limit);
  /// A member's end was decoded and no further member has begun: if the
  /// body ends here, nothing of it is missing.
  bool finished() const { return state_ != State::kInMember; }
  /// Bytes that start no member followed a member's end; they and all later
  /// input are ignored, so reading further is of no use.
  bool ignores_rest() const { return state_ == State::kIgnoring; }

 private:
  enum class State {
    kInMember,        // inflating a member, or expecting the first one
    kBetweenMembers,  // after a member's end
    kHalfMagic,       // after a member's end and the first magic byte
    kIgnoring,        // after a member's end and bytes of no member
  };
  struct InflateEnd {
    void operator()(z_stream_s* stream) const;
  };

  Result<std::size_t> Inflate(std::string_view input, std::string& out,
                              std::size_t limit);
  std::size_t ReadMagic(std::string_view input);

  std::unique_ptr<z_stream_s, InflateEnd> stream_;
  State state_ = State::kInMember;
};

}  // namespace qv::local
