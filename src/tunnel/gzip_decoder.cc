/*
 * Wraps zlib's inflate state so that one gzip stream can be decoded across several calls. The
 * constructor prepares the state, Decode advances it with each piece of input, and the deleter
 * releases it. Once the end of the stream is seen, further calls consume nothing.
 */
#include "tunnel/gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace qv::tunnel {

void GzipDecoder::InflateEnd::operator()(z_stream_s* stream) const {
  inflateEnd(stream);
  delete stream;
}

GzipDecoder::GzipDecoder() {
  auto stream = std::make_unique<z_stream_s>();
  // 16 + MAX_WBITS: a gzip wrapper, not a zlib one.
  if (inflateInit2(stream.get(), 16 + MAX_WBITS) != Z_OK)
    throw std::bad_alloc();
  // Ownership moves only after inflateInit2 succeeded, so inflateEnd never runs on a stream that
  // was not initialised.
  stream_.reset(stream.release());
}

GzipDecoder::~GzipDecoder() = default;

Result<std::size_t> GzipDecoder::Decode(std::string_view input,
                                        std::string& out, std::size_t limit) {
  z_stream_s& z = *stream_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  while (!finished_ && z.avail_in > 0 && out.size() < limit) {
    // Only as much room as the caller keeps: inflate writes no further.
    const std::size_t before = out.size();
    // With a limit of 10000 and 8192 bytes held, room is 1808.
    const std::size_t room = std::min<std::size_t>(limit - before, 4096);
    out.resize(before + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Cuts off the part inflate left unwritten, also before an error return.
    out.resize(before + room - z.avail_out);
    if (rc == Z_STREAM_END) {
      finished_ = true;
    } else if (rc == Z_BUF_ERROR) {
      break;  // no progress possible without more input
    } else if (rc != Z_OK) {
      return std::unexpected(
          Error{"corrupt gzip body", z.msg ? z.msg : "inflate failed"});
    }
  }
  return input.size() - z.avail_in;
}

}  // namespace qv::tunnel
