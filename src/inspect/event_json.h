#pragma once

#include <boost/json/object.hpp>
#include <string>

#include "inspect/event_store.h"

namespace qv::inspect {

/// An event as the list shows it: "id", "time", "event_type", "provider",
/// "method", "path", "status" and "latency_ms" (null until answered),
/// "replay_of" and "error" (null or a value). Every text from the network
/// is valid UTF-8 here: other bytes become U+FFFD.
boost::json::object SummaryJson(const SeenEvent& event);

/// The summary, the "request" (method, path, header fields as an object,
/// body, body_cut, added_fields: the names of the fields the client added)
/// and the "answer" (null until answered; status, header
/// fields, body, error).
boost::json::object DetailJson(const SeenEvent& event);

}  // namespace qv::inspect
