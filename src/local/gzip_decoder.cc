#include "local/internal/gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace qv::local {
namespace {

// The two bytes every gzip member starts with (RFC 1952).
constexpr unsigned char kMagic[] = {0x1F, 0x8B};

}  // namespace

void GzipDecoder::InflateEnd::operator()(z_stream_s* stream) const {
  inflateEnd(stream);
  delete stream;
}

GzipDecoder::GzipDecoder() {
  auto stream = std::make_unique<z_stream_s>();
  // 16 + MAX_WBITS: a gzip wrapper, not a zlib one.
  if (inflateInit2(stream.get(), 16 + MAX_WBITS) != Z_OK)
    throw std::bad_alloc();
  stream_.reset(stream.release());
}

GzipDecoder::~GzipDecoder() = default;

Result<std::size_t> GzipDecoder::Decode(std::string_view input,
                                        std::string& out, std::size_t limit) {
  std::size_t used = 0;
  while (state_ != State::kIgnoring && used < input.size() &&
         out.size() < limit) {
    if (state_ != State::kInMember) {
      used += ReadMagic(input.substr(used));
      continue;
    }
    const auto inflated = Inflate(input.substr(used), out, limit);
    if (!inflated) return std::unexpected(inflated.error());
    used += *inflated;
    // Still inside the member: the input, the room or the progress ran out.
    if (state_ == State::kInMember) break;
  }
  return used;
}

Result<std::size_t> GzipDecoder::Inflate(std::string_view input,
                                         std::string& out, std::size_t limit) {
  z_stream_s& z = *stream_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  while (z.avail_in > 0 && out.size() < limit) {
    // Only as much room as the caller keeps: inflate writes no further.
    const std::size_t before = out.size();
    const std::size_t room = std::min<std::size_t>(limit - before, 4096);
    out.resize(before + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(before + room - z.avail_out);
    if (rc == Z_STREAM_END) {
      state_ = State::kBetweenMembers;
      break;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible without more input
    if (rc != Z_OK) {
      return std::unexpected(Error::Failure("corrupt gzip body",
                                            z.msg ? z.msg : "inflate failed"));
    }
  }
  return input.size() - z.avail_in;
}

// After a member's end: the next member's magic bytes, which may arrive one
// at a time, or the start of the ignored rest (then nothing is used).
std::size_t GzipDecoder::ReadMagic(std::string_view input) {
  const auto byte = static_cast<unsigned char>(input.front());
  if (state_ == State::kBetweenMembers) {
    state_ = byte == kMagic[0] ? State::kHalfMagic : State::kIgnoring;
    return state_ == State::kHalfMagic ? 1 : 0;
  }
  if (byte != kMagic[1]) {
    state_ = State::kIgnoring;
    return 0;
  }
  // A new member: inflate reads its header from the start, so it gets the
  // magic bytes here, whichever input they came in.
  z_stream_s& z = *stream_;
  inflateReset(&z);
  unsigned char none;
  z.next_in = const_cast<Bytef*>(kMagic);
  z.avail_in = sizeof kMagic;
  z.next_out = &none;
  z.avail_out = sizeof none;
  inflate(&z, Z_NO_FLUSH);
  state_ = State::kInMember;
  return 1;
}

}  // namespace qv::local
