#pragma once

namespace qv::testing_support {

/// A port on 127.0.0.1 that was free a moment ago, for a program under test
/// to listen on.
int FreeLoopbackPort();

}  // namespace qv::testing_support
