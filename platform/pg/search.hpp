// Full-text search kept by the database itself.
//
// A searchable table has a table of its own in the schema `portal_search`
// (of the same name): each row's id and its document, the tsvector of its
// searchable columns, with a GIN index. Statement triggers keep it in the
// same transaction as every insert, update, delete and truncate, whoever
// writes (the service, psql, another instance), also in replica mode
// (logical replication's apply, restores that disable ordinary triggers).
// The application's tables stay as they are.
#pragma once

#include "platform/pg/pg.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace platform::pg {

// The search table of `table`, as SQL names it.
std::string SearchTable(std::string_view table);

// Keeps the documents of `table`'s rows from now on, made from `columns`
// (text columns, the first weighted most; those named "html_…" are read
// without their tags) in the text search configuration `language`. A table
// taken over, or kept with other columns or another language, has its
// documents made anew while writers are kept out; one already kept the same
// way is left alone. Safe to run at once from several processes.
asio::awaitable<Err> KeepSearch(Pool& pool, std::string table, std::vector<std::string> columns, std::string language);

// Whether `language` can name a text search configuration (a plain identifier).
bool SearchLanguageName(std::string_view language);

}  // namespace platform::pg
