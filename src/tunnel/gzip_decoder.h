#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct z_stream_s;

namespace qv::tunnel {

/// Decodes one gzip stream piece by piece, and never more of it than the
/// caller has room for: a small body that inflates to gigabytes costs no more
/// than the bytes kept.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Decodes `input`, appending to `out` until `out` holds `limit` bytes,
  /// the stream ends or `input` is used up. Returns how many bytes of
  /// `input` were used. Fails on bytes that are no gzip stream.
  [[nodiscard]] Result<std::size_t> Decode(std::string_view input,
                                           std::string& out, std::size_t limit);
  /// The stream's end was decoded; later bytes are not part of it.
  bool finished() const { return finished_; }

 private:
  struct InflateEnd {
    void operator()(z_stream_s* stream) const;
  };
  std::unique_ptr<z_stream_s, InflateEnd> stream_;
  bool finished_ = false;
};

}  // namespace qv::tunnel
