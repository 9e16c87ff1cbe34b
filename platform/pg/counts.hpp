// Row counts kept by the database itself.
//
// A kept table has statement triggers that write what each insert and
// delete (and, for a count per value of a column, each update) changed as a
// row of `portal_counts.deltas`, in the same transaction: writers only ever
// append, so they never wait for one another. A count is the table's row of
// `portal_counts.totals` plus its deltas, read in one snapshot: exactly the
// count(*) of that snapshot, whoever wrote the rows. Folding moves the
// deltas into the counts (one transaction, so readers see either side of
// it), which keeps the deltas few; a truncate clears both. A kept table also
// has a marker row; without it the count statements count the rows
// themselves.
#pragma once

#include "platform/pg/pg.hpp"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>

namespace platform::pg {

// Sets up what keeping counts needs, in a schema of its own
// (`portal_counts`: the totals, the deltas, the folding function), so the
// application's tables stay as they are. Safe to run again, and at once from
// several processes.
asio::awaitable<Err> PrepareCounts(Pool& pool);

// Keeps the count of `table`'s rows from now on, and with `by` (a boolean
// or integer column) its count per value of that column, and with `changes`
// the count of the statements that wrote to it (ChangeCount). A table taken
// over has its counts set from count(*) while writers are kept out; one
// already kept the same way is left alone.
asio::awaitable<Err> KeepCounts(Pool& pool, std::string table, std::string by, bool changes = false);

// Stops keeping `table`'s counts: its triggers and its counts go.
asio::awaitable<Err> StopCounts(Pool& pool, std::string table);

// Moves the deltas written so far into the counts (any process may, at any
// time: concurrent folds each move what they deleted).
asio::awaitable<Err> FoldCounts(Pool& pool);
// Frees the space of folded deltas (skipped while someone else vacuums).
asio::awaitable<Err> VacuumCounts(Pool& pool);

// One statement, so one snapshot: the kept count of `table`'s rows, or
// NULL while the table is not kept (count its rows then).
Statement KeptCount(std::string_view table);

// The same for the rows whose counted column equals $1, a parameter of
// `type`.
Statement KeptGroupCount(std::string_view table, Oid type);

// One statement: the change count of `table`, which grows with every
// insert, update, delete and truncate committed on it (each statement, even
// one that changed no row) and never takes a value twice; NULL while the
// table's changes are not counted.
Statement ChangeCount(std::string_view table);

// The sum of the change counts of `tables`, which grows whenever one of
// them does; NULL while one of them is not counted.
Statement ChangeCount(std::span<const std::string> tables);

// Whether an error says that the counts were never set up (no migration yet).
bool CountsMissing(const Err& err);

}  // namespace platform::pg
