#include "local/delivery.h"

#include "common/json_text.h"

namespace qv::local {
namespace {

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point from,
                                std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

}  // namespace

Delivery DeliveryOf(Result<LocalAnswer> answer,
                    std::chrono::steady_clock::time_point started) {
  if (!answer) {
    Delivery failed = NotSent(answer.error(), started);
    // A refusal to hold more is the one failure the user must see at once:
    // it says why events fail while the local server looks fine.
    if (answer.error().code == Errc::kInFlightFull)
      failed.note = failed.failure;
    return failed;
  }
  Delivery delivery;
  delivery.status_code = answer->status_code;
  delivery.body = std::move(answer->body);
  delivery.fields = std::move(answer->fields);
  delivery.latency = Since(started, answer->headers_at);
  return delivery;
}

Delivery NotSent(const Error& error,
                 std::chrono::steady_clock::time_point started) {
  Delivery failed;
  failed.failure = error.message();
  failed.body = ErrorObject(failed.failure);
  failed.latency = Since(started, std::chrono::steady_clock::now());
  return failed;
}

}  // namespace qv::local
