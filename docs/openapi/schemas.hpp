// The schemas of the OpenAPI 3.1 document: a field's value as the service
// reads it and as its rules hold it, the request records, the rows and the
// envelopes the answers are.
#pragma once

#include "docs/openapi/described.hpp"

#include <boost/json.hpp>

#include <string_view>

namespace docs::openapi {

boost::json::object Ref(std::string_view kind, std::string_view name);
boost::json::object SchemaRef(std::string_view name);
boost::json::object Integer();

// The schema of a column's value as lists filter by it: its type.
boost::json::object TypeSchema(const described::FieldDoc& f);

// The component schemas of the resources' records, rows and envelopes, and
// of the messages and the paging every answer shares.
boost::json::object Schemas();

}  // namespace docs::openapi
