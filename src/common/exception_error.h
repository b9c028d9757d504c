#pragma once

#include <exception>
#include <string>
#include <utility>

#include "common/error.h"

namespace qv {

/// A caught exception as a failure value: `context`, and the exception's
/// what() as the cause ("unknown exception" for anything else thrown).
inline Error ExceptionError(std::string context,
                            const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return {std::move(context), e.what()};
  } catch (...) {
    return {std::move(context), "unknown exception"};
  }
}

}  // namespace qv
