// Row counts kept by the database itself.
//
// A kept table has triggers that write what each insert and delete (and,
// for a count per value of a column, each update) changed as a row of
// `portal_counts.deltas`, in the same transaction: writers only ever append,
// so they never wait for one another. Each delta carries its transaction's
// id and its place in one sequence. Folding moves the deltas of the
// transactions that have ended before the oldest one still running into a
// new fold of the counts (`portal_counts.folds`), whose horizon is that
// transaction id: a count is the latest fold its snapshot sees plus the
// deltas from that horizon on, read in one snapshot, so exactly the count(*)
// of that snapshot, whoever wrote the rows, and its cost follows the deltas
// not folded yet, not the dead rows an old snapshot keeps from vacuum. A
// truncate writes a delta of its own: the row counts start afresh from its
// place in the sequence, whatever snapshot it ran in. A kept table also has
// a row in `portal_counts.kept` (the shape of its rows when it was counted);
// without a fold the count statements answer NULL, and the rows are counted
// themselves.
#pragma once

#include "platform/pg/pg.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform::pg {

// Sets up what keeping counts needs, in a schema of its own
// (`portal_counts`: the deltas, the folds, the kept tables, the folding
// function), so the application's tables stay as they are, and, where the
// role may, the event trigger that counts a change of every command altering
// a kept table. Safe to run again, and at once from several processes.
asio::awaitable<Err> PrepareCounts(Pool& pool);

// Keeps the count of `table`'s rows from now on, and with `by` (a boolean
// or integer column) its count per value of that column, and with `changes`
// the count of the statements that wrote to it (ChangeCount). A table taken
// over has its counts set from count(*) while writers are kept out; one
// already kept the same way (the same trigger function, every trigger
// enabled always, its rows stored as when they were counted) is left alone.
asio::awaitable<Err> KeepCounts(Pool& pool, std::string table, std::string by, bool changes = false);

// Stops keeping `table`'s counts: its triggers and its counts go.
asio::awaitable<Err> StopCounts(Pool& pool, std::string table);

// Folds the deltas of the transactions that have ended into the counts (any
// process may, at any time: a fold finding another at work does nothing);
// how many deltas it moved.
asio::awaitable<std::pair<int64_t, Err>> FoldCounts(Pool& pool);
// Frees the space of folded deltas and folds (skipped while someone else
// vacuums).
asio::awaitable<Err> VacuumCounts(Pool& pool);

// One statement, so one snapshot: the kept count of `table`'s rows, or
// NULL while the table is not kept (count its rows then).
Statement KeptCount(std::string_view table);

// The same for the rows whose counted column equals $1, a parameter of
// `type`.
Statement KeptGroupCount(std::string_view table, Oid type);

// One statement: the change count of `table`, which grows with every
// insert, update, delete and truncate committed on it (each statement, even
// one that changed no row; in replica mode each row) and every command that
// alters it, and never takes a value twice; NULL while the table's changes
// are not counted.
Statement ChangeCount(std::string_view table);

// The sum of the change counts of `tables`, which grows whenever one of
// them does; NULL while one of them is not counted.
Statement ChangeCount(std::span<const std::string> tables);

// Whether an error says that the counts were never set up (no migration yet).
bool CountsMissing(const Err& err);

}  // namespace platform::pg
