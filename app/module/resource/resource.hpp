// The resource pattern, written once.
//
// A resource is described by a small record type `R`:
//
//   struct CitiesResource {
//       using Row = entity::Cities;                      // the table's row record
//       static constexpr std::string_view Name = "Cities";        // record-style name
//       static constexpr std::string_view BasePath = "/cities";
//       static constexpr Rule Rules[] = {...};           // optional: rules other than `required`
//       static constexpr DocumentedBodies Documented = ...;  // optional: bodies the API document shows
//       static constexpr std::string_view Indexes[] = {"prov_id"};  // optional: indexes beyond the key
//       static constexpr std::string_view CountedBy = "is_publish";  // optional: a boolean or integer column
//                                                    // whose rows the database also counts per value
//       static constexpr RelationOf Relations[] = {ToOne("province", "provinces", "prov_id")};  // optional:
//                                                    // how its rows name others' (embeds, relation filters)
//       static constexpr std::string_view Searchable[] = {"title"};  // optional: text columns a search reads
//   };
//
// From it come the request records (views over the row: the create request
// shows every column but id, created_at and updated_at, the update request
// every column), the response record, and the five layers: repository (the
// only one that speaks to the database), service (mapping and logging),
// controller (HTTP in and out), router (five routes under the base path).
//
// Each part has its own header; a resource includes this one.
#pragma once

#include "app/module/resource/controller.hpp"
#include "app/module/resource/module.hpp"
#include "app/module/resource/records.hpp"
#include "app/module/resource/repository.hpp"
#include "app/module/resource/service.hpp"
