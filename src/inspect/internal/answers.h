#pragma once

// Internal to the inspector: only src/inspect/ and its tests include it.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "inspect/http_server.h"

namespace qv::inspect {

/// An answer of the inspector: every one carries the page's security
/// policy (its own script and style only, no frames, no referrer, never
/// cached).
HttpResponse Answer(boost::beast::http::status status,
                    std::string_view content_type, std::string body);
HttpResponse JsonAnswer(boost::beast::http::status status,
                        const boost::json::value& value);
/// {"error": text}.
HttpResponse ErrorAnswer(boost::beast::http::status status,
                         std::string_view text);
/// 405 with the methods `allowed`.
HttpResponse NotAllowed(std::string_view allowed);

}  // namespace qv::inspect
