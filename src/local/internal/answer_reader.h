#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "local/header_list.h"

namespace qv::local {

/// One answer of the local server, read on one connection.
struct RoundTripAnswer {
  int status_code = 0;
  std::string location;  // the Location field, if any
  HeaderList fields;     // every field, when asked for
  std::string body;      // at most kLocalBodyLimit bytes, decoded
  std::chrono::steady_clock::time_point headers_at;
  /// The answer was read whole and the server keeps the connection open.
  bool reusable = false;
};

/// Reads one answer of the local server from bytes as they arrive, with no
/// I/O of its own, so that any stream or a fuzzer can feed it: the caller
/// reads into Space(), then reports what came with Received(), the end of
/// the stream with Ended() or a failed read with Failed(). Interim 1xx
/// answers are skipped (101 ends the answer as it is: no upgrade was asked
/// for); HEAD, 204 and 304 answers have no body; the body is kept up to
/// kLocalBodyLimit bytes (gzip decoded first when `decode_gzip` and the
/// answer says gzip), then reading stops. Everything one answer makes the
/// client read, framing and trailers included, is bounded (64 KiB plus
/// kLocalBodyLimit): past it Space() is empty. A body that fails or stalls
/// keeps what was read; only a corrupt gzip body fails.
class AnswerReader {
 public:
  enum class Step { kMore, kDone, kFailed };

  /// `keep_fields`: the final answer's header fields are copied into
  /// answer().fields.
  AnswerReader(bool head, bool decode_gzip, bool keep_fields = false);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  /// Where the next read goes, at most what the answer may still take.
  /// Empty when it may take no more: then report Failed(buffer overflow).
  std::span<char> Space();
  /// `bytes` were read into Space().
  Step Received(std::size_t bytes);
  /// The stream ended.
  Step Ended();
  /// A read failed with `ec`.
  Step Failed(const boost::system::error_code& ec);

  /// After kDone: the answer. It is `reusable` only when the connection is
  /// in a known state: a final status of 200 or more, read whole, kept alive
  /// by the server and nothing read past it.
  RoundTripAnswer& answer() { return answer_; }
  /// After kFailed: why, as a cause and its code.
  const Error& failure() const { return failure_; }
  /// After kFailed: whether no final header had been read (else the body
  /// failed: a corrupt gzip body).
  bool failed_in_header() const { return failed_in_header_; }
  /// Nothing of an answer has arrived: a server may have closed a reused
  /// connection just before.
  bool before_answer() const { return received_ == 0; }

 private:
  class Parse;  // the HTTP parser and the body's decoding

  Step Advance();
  Step ReadBody();
  Step Finish(bool whole);
  Step FailHeader(const boost::system::error_code& ec);

  std::unique_ptr<Parse> parse_;
  std::string
      buffer_;  // bytes read: parsed up to `start_`, then up to `filled_`
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
  std::size_t received_ = 0;  // every byte that arrived
  RoundTripAnswer answer_;
  Error failure_;
  bool failed_in_header_ = false;
  bool keep_fields_ = false;
};

}  // namespace qv::local
