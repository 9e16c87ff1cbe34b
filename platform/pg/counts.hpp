// Row counts kept by the database itself.
//
// A kept table has statement triggers that add what each insert, delete and
// truncate (and, for a count per value of a column, each update) changed to
// `portal_row_counts`, in the same transaction: a count read in any snapshot
// is the count(*) of that snapshot, whoever wrote the rows. Each database
// session adds to a row of its own (a slot it holds with a session advisory
// lock), so concurrent writers never wait for one another's counter row; a
// count is the sum of a table's slots. A kept table also has a marker row
// (slot -1); without it the count statements count the rows themselves.
#pragma once

#include "platform/pg/pg.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace platform::pg {

// Sets up what keeping counts needs: the table of counts and the function
// that gives each session its slot. Safe to run again, and at once from
// several processes.
asio::awaitable<Err> PrepareCounts(Pool& pool);

// Keeps the count of `table`'s rows from now on, and with `by` (a boolean
// or integer column) its count per value of that column. A table taken over
// has its counts set from count(*) while writers are kept out; one already
// kept the same way is left alone.
asio::awaitable<Err> KeepCounts(Pool& pool, std::string table, std::string by);

// Stops keeping `table`'s counts: its triggers and its counts go.
asio::awaitable<Err> StopCounts(Pool& pool, std::string table);

// One statement, so one snapshot: the kept count of `table`'s rows, or
// count(*) while the table is not kept.
Statement KeptCount(std::string_view table);

// The same for the rows whose `by` equals $1, a parameter of `type`.
Statement KeptGroupCount(std::string_view table, std::string_view by, Oid type);

// Whether an error says that the counts were never set up (no migration yet).
bool CountsMissing(const Err& err);

}  // namespace platform::pg
