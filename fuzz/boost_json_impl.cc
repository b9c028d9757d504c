// Boost.JSON compiled into the fuzzing tree, instrumented like the code
// under test.
#include <boost/json/src.hpp>
