// The repository of the resource pattern: the only layer that speaks to the
// database (the list, read, create, update and delete statements, the counts
// of a list, the table's change count).
#pragma once

#include "app/database/database.hpp"
#include "app/module/resource/records.hpp"
#include "app/module/resource/tables.hpp"
#include "platform/pg/counts.hpp"
#include "platform/pg/record.hpp"
#include "utils/listquery/listquery.hpp"
#include "utils/listquery/sql.hpp"
#include "utils/paginator/paginator.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::module::resource {

// "record not found", also written to the statement log.
Err RecordNotFound(std::string_view sql);

// An update without a row condition is refused.
Err MissingWhere();

// The rows of a streamed list as records, as they arrive.
template <class Row>
class RecordStream {
public:
    RecordStream() = default;
    explicit RecordStream(platform::pg::RowStream rows) : rows_(std::move(rows)) {}

    // The next rows as they came (one each); none at the end.
    asio::awaitable<std::pair<std::vector<platform::pg::Rows>, Err>> NextRows() { co_return co_await rows_.Next(); }

    // The next records; none at the end.
    asio::awaitable<Result<std::vector<Row>>> Next() {
        auto [batch, err] = co_await rows_.Next();
        std::vector<Row> out;
        if (err) co_return Result<std::vector<Row>>{std::move(out), err};
        for (const platform::pg::Rows& rows : batch) {
            for (int i = 0; i < rows.Count(); ++i) {
                if (Err e = platform::pg::ReadRow(rows, i, out.emplace_back())) {
                    co_return Result<std::vector<Row>>{std::vector<Row>(), e};
                }
            }
        }
        co_return Result<std::vector<Row>>{std::move(out), Err{}};
    }

private:
    platform::pg::RowStream rows_;
};

template <class R>
class Repository {
public:
    using Row = typename R::Row;
    using Page = Result<std::vector<Row>, Pagination>;
    using Continued = Result<std::vector<Row>, std::string>;
    using Streamed = Result<Pagination, RecordStream<Row>>;
    using Found = Result<std::optional<Row>>;
    // A row as a statement answered it (none when it answered none) and its version.
    using Versioned = Result<std::optional<Row>, int64_t>;
    // The rows of a page as its statement gives them (the columns of the
    // table, or those of a shaped query: sql.hpp), and its paging.
    using PageRows = Result<platform::pg::Rows, Pagination>;
    // The same for a continued page: its rows (beyond them, the one that
    // tells whether more follow), how many of them belong to the page, and
    // the continuation of the rows after them (empty when none follow).
    using AfterRows = Result<platform::pg::Rows, int, std::string>;
    explicit Repository(database::Database& db)
        : DB(db), settings_{static_cast<size_t>(db.Cfg.Lists.EmbedLimit), db.Cfg.Search.Language} {}

    // Counts the rows the request picks (a failed count leaves 0), completes
    // the paging record and reads one page of them, by id unless the request
    // orders them otherwise.
    asio::awaitable<Page> GetAll(QueryRequest<R> req) {
        auto [rows, p, err] = co_await GetPage(std::move(req));
        if (err) co_return Page{{}, p, err};
        std::vector<Row> page;
        if (Err e = ReadRows(rows, rows.Count(), page)) co_return Page{{}, p, e};
        co_return Page{std::move(page), p, Err{}};
    }

    asio::awaitable<PageRows> GetPage(QueryRequest<R> req) {
        auto db = Reader(req.From);
        if (!db) co_return PageRows{platform::pg::Rows(), req.Pagination, database::NotConnected()};
        ListStatements list(TableOf<R>(), Plain(), req.Query, req.Pagination, Kept(), settings_);
        // Both statements leave in one round trip, each in its own transaction.
        std::vector<std::pair<const platform::pg::Statement*, platform::pg::Params>> batch;
        batch.emplace_back(list.count, list.count_params);
        batch.emplace_back(list.page, std::move(list.page_params));
        auto results = co_await db->ExecAll(std::move(batch));
        Pagination p = req.Pagination;
        p.Count = co_await Counted(*db, list, results[0]);
        p = utils::paginator::Paging(p);
        co_return PageRows{std::move(results[1].first), p, std::move(results[1].second)};
    }

    // A continued list: up to `limit` rows after the request's continuation,
    // and the continuation of the rows after them (empty when none follow).
    asio::awaitable<Continued> GetAfter(QueryRequest<R> req) {
        auto [rows, count, next, err] = co_await GetAfterRows(std::move(req));
        if (err) co_return Continued{{}, {}, err};
        std::vector<Row> page;
        if (Err e = ReadRows(rows, count, page)) co_return Continued{{}, {}, e};
        co_return Continued{std::move(page), std::move(next), Err{}};
    }

    asio::awaitable<AfterRows> GetAfterRows(QueryRequest<R> req) {
        auto db = Reader(req.From);
        if (!db) co_return AfterRows{platform::pg::Rows(), 0, std::string(), database::NotConnected()};
        ListStatements list(TableOf<R>(), Plain(), req.Query, req.Pagination, Kept(), settings_);
        auto [rows, err] = co_await db->Exec(*list.page, std::move(list.page_params));
        if (err) co_return AfterRows{platform::pg::Rows(), 0, std::string(), err};
        const int limit = std::max(0, req.Pagination.Limit);
        std::string next;
        if (rows.Count() > limit && limit > 0) next = utils::listquery::After(rows, limit - 1, req.Query, TableOf<R>());
        const int count = std::min(rows.Count(), limit);
        co_return AfterRows{std::move(rows), count, std::move(next), Err{}};
    }

    // Every row the request picks (a list with a negative limit), handed
    // over as they arrive, and the paging record of the whole list.
    asio::awaitable<Streamed> Stream(QueryRequest<R> req) {
        auto db = Reader(req.From);
        if (!db) co_return Streamed{req.Pagination, RecordStream<Row>(), database::NotConnected()};
        ListStatements list(TableOf<R>(), Plain(), req.Query, req.Pagination, Kept(), settings_);
        std::vector<std::pair<const platform::pg::Statement*, platform::pg::Params>> before;
        if (list.count) before.emplace_back(list.count, list.count_params);
        auto [results, rows] = co_await db->Stream(std::move(before), *list.page, std::move(list.page_params));
        Pagination p = req.Pagination;
        if (list.count) p.Count = co_await Counted(*db, list, results[0]);
        co_return Streamed{utils::paginator::Paging(p), RecordStream<Row>(std::move(rows)), Err{}};
    }

    // The row with the given id as `shape` (its fields and embeds) shapes
    // it: one row of a shaped page (sql.hpp).
    asio::awaitable<Result<platform::pg::Rows>> FindShaped(uint32_t id, utils::listquery::ListQuery shape, Reads from = {}) {
        shape.selection.where = {{"id", utils::listquery::Compare::Eq, platform::pg::Oid::Int8}};
        shape.values = IdParams(id);
        const auto statements = utils::listquery::Select(TableOf<R>(), shape, settings_);
        Params p = std::move(shape.values);
        p.Int8(1);
        p.Null();
        auto [rows, err] = co_await Read(from, statements.page, std::move(p));
        if (!err && rows.Count() == 0) err = RecordNotFound(statements.page.sql);
        co_return Result<platform::pg::Rows>{std::move(rows), std::move(err)};
    }

    asio::awaitable<Found> FindOne(uint32_t id, Reads from = {}) {
        auto [row, version, err] = co_await Find(id, std::move(from));
        co_return Found{std::move(row), err};
    }

    // The row with the given id and its version (kRowVersion).
    asio::awaitable<Versioned> Find(uint32_t id, Reads from = {}) {
        auto [rows, err] = co_await Read(from, Statements().find, IdParams(id));
        if (!err && rows.Count() == 0) err = RecordNotFound(Statements().find.sql);
        co_return err ? Versioned{std::nullopt, 0, err} : Answered(rows);
    }

    // The row as stored and its version, for a create that asks for it.
    asio::awaitable<Versioned> CreateRow(const Row& row) {
        auto [rows, err] = co_await Run(Statements().insert_row, platform::pg::InsertParams(row));
        co_return err ? Versioned{std::nullopt, 0, err} : Answered(rows);
    }

    // Creates every row in one statement, so in one transaction: all of
    // them or none. Their generated columns come back into them, or, with
    // `stored`, the rows as stored, in their order.
    asio::awaitable<Err> CreateMany(std::vector<Row>& rows, bool stored) {
        const auto& s = Statements();
        auto [answered, err] = co_await Run(stored ? s.insert_many_rows : s.insert_many,
                                            platform::pg::InsertManyParams(std::span<const Row>(rows)));
        if (err) co_return err;
        const platform::pg::Rows& result = answered;  // a lambda may not name a structured binding (clang 14)
        if (result.Count() != static_cast<int>(rows.size())) co_return platform::pg::DbError("the rows created are not the rows sent");
        // The ids grow in the order the rows were inserted, the order they were sent.
        std::vector<std::pair<int64_t, int>> order;
        for (int i = 0; i < result.Count(); ++i) order.emplace_back(result.Int8(i, 0), i);
        std::sort(order.begin(), order.end());
        for (size_t k = 0; k < rows.size(); ++k) {
            const int i = order[k].second;
            if (stored) {
                if (Err e = platform::pg::ReadRow(result, i, rows[k])) co_return e;
                continue;
            }
            int col = 0;
            platform::record::ForEachField(rows[k], [&](const platform::record::Field& f, auto& member) {
                if (f.name == platform::record::kIdField || platform::pg::IsAutoTime(f.name)) {
                    platform::pg::Decode(result, i, col++, f.name, member);
                }
            });
        }
        co_return Err{};
    }

    // An update (every non-empty column, as Update) that asks for more: the
    // row as stored, or a precondition on its version. No row: none was
    // written (the id names none, or the precondition does not hold).
    asio::awaitable<Versioned> UpdateRow(uint32_t id, const Row& row, const WriteAsk& ask) {
        if (id == 0) co_return Versioned{std::nullopt, 0, MissingWhere()};
        Params p = platform::pg::UpdateParams(row, platform::Time::Now(), id);
        co_return co_await Written(ask, Statements().update_row, Statements().update_if, std::move(p));
    }

    // Sets the columns of `fields` (bit i for field i), empty values
    // included, and updated_at, on the row with the given id; the row as
    // stored, none when none was written.
    asio::awaitable<Versioned> Patch(uint32_t id, const Row& row, uint64_t fields, const WriteAsk& ask) {
        using Table = platform::pg::TableStatements<Row>;
        const Statement plain = Table::Patch(fields, false), conditional = Table::Patch(fields, true);
        Params p = platform::pg::PatchParams(row, fields, platform::Time::Now(), id);
        co_return co_await Written(ask, plain, conditional, std::move(p));
    }

    // A delete that asks for more: the row as it was, or a precondition.
    asio::awaitable<Versioned> DeleteRow(uint32_t id, const WriteAsk& ask) {
        co_return co_await Written(ask, Statements().remove_row, Statements().remove_if, IdParams(id));
    }

    asio::awaitable<Err> Create(Row& row) {
        auto [rows, err] = co_await Run(Statements().insert, platform::pg::InsertParams(row));
        if (err) co_return err;
        // The generated columns come back into the row.
        int col = 0;
        const platform::pg::Rows& returned = rows;  // a lambda may not name a structured binding (clang 14)
        platform::record::ForEachField(row, [&](const platform::record::Field& f, auto& member) {
            if (f.name == platform::record::kIdField || platform::pg::IsAutoTime(f.name)) {
                if (returned.Count() > 0) platform::pg::Decode(returned, 0, col++, f.name, member);
            }
        });
        co_return Err{};
    }

    // Sets every non-empty column of `row` (id included) and updated_at on the
    // row with the given id.
    asio::awaitable<Err> Update(uint32_t id, const Row& row) {
        if (id == 0) co_return MissingWhere();
        co_return std::get<Err>(co_await Run(Statements().update, platform::pg::UpdateParams(row, platform::Time::Now(), id)));
    }

    asio::awaitable<Err> Delete(uint32_t id) { co_return std::get<Err>(co_await Run(Statements().remove, IdParams(id))); }

    // The change count of the tables an answer reads (the table's own, and
    // those the query's relation filters and embeds read: the sum of their
    // counts, which grows whenever one of them does); none when a table's
    // changes are not counted (or they cannot be read).
    asio::awaitable<std::optional<int64_t>> Changes(const utils::listquery::ListQuery* query = nullptr, Reads from = {}) {
        static const Statement changes = platform::pg::ChangeCount(Statements().table);
        std::vector<std::string> tables;
        if (query) tables = utils::listquery::TablesRead(TableOf<R>(), *query);
        std::optional<Statement> joint;
        if (tables.size() > 1) joint = platform::pg::ChangeCount(tables);
        auto [rows, err] = co_await Read(from, joint ? *joint : changes, Params());
        if (err || rows.Count() == 0 || rows.IsNull(0, 0)) co_return std::nullopt;
        co_return rows.Int8(0, 0);
    }

    database::Database& DB;

private:
    const utils::listquery::Settings settings_;

    using Statement = platform::pg::Statement;
    using Params = platform::pg::Params;

    static const platform::pg::TableStatements<Row>& Statements() { return platform::pg::TableStatements<Row>::Get(); }

    bool Kept() const { return DB.Cfg.DB.Postgres.Counts == "kept"; }

    using ListStatements = utils::listquery::ListStatements;

    // The table's statements for requests that ask for nothing of their own.
    static const utils::listquery::TableStatements& Plain() {
        static const utils::listquery::TableStatements s = utils::listquery::Plain(TableOf<R>());
        return s;
    }

    // The count a list read (0 when it failed); a table whose count is not
    // kept (a database not migrated yet, counts dropped) is counted by
    // reading the rows.
    static asio::awaitable<int64_t> Counted(platform::pg::Reader& db, const ListStatements& list,
                                            const std::pair<platform::pg::Rows, Err>& result) {
        const bool kept = !result.second && !result.first.IsNull(0, 0);
        if (kept || list.count == list.scan) co_return result.second ? 0 : result.first.Int8(0, 0);
        if (result.second && !platform::pg::CountsMissing(result.second)) co_return 0;
        // Named: a prvalue made in a co_await operand is destroyed twice by GCC 12.
        Params params = list.scan_params;
        auto [rows, err] = co_await db.Exec(*list.scan, std::move(params));
        co_return err ? 0 : rows.Int8(0, 0);
    }

    // The row and version a statement answered (columns, then version), if any.
    static Versioned Answered(const platform::pg::Rows& rows) {
        if (rows.Count() == 0) return Versioned{std::nullopt, 0, Err{}};
        Row row;
        if (Err e = platform::pg::ReadRow(rows, 0, row)) return Versioned{std::nullopt, 0, e};
        int64_t version = 0;
        if (Err e = platform::pg::Decode(rows, 0, rows.Columns() - 1, "version", version)) return Versioned{std::nullopt, 0, e};
        return Versioned{std::move(row), version, Err{}};
    }

    // Runs a write that answers its row: `conditional` (the versions the
    // precondition names appended) when it has one; none of them when it
    // can hold for no version.
    asio::awaitable<Versioned> Written(const WriteAsk& ask, const Statement& plain, const Statement& conditional, Params p) {
        if (ask.conditional && !ask.any && ask.versions.empty()) co_return Versioned{std::nullopt, 0, Err{}};
        const bool versioned = ask.conditional && !ask.any;
        if (versioned) platform::pg::AppendVersions(p, ask.versions);
        auto [rows, err] = co_await Run(versioned ? conditional : plain, std::move(p));
        co_return err ? Versioned{std::nullopt, 0, err} : Answered(rows);
    }

    static Err ReadRows(const platform::pg::Rows& rows, int count, std::vector<Row>& out) {
        out.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            if (Err e = platform::pg::ReadRow(rows, i, out[static_cast<size_t>(i)])) return e;
        }
        return Err{};
    }

    // The reads of a request: where it says, else the primary (none before the database is connected).
    Reads Reader(const Reads& from) const { return from ? from : DB.Reads(); }

    // Runs one read where the request's reads go.
    asio::awaitable<std::pair<platform::pg::Rows, Err>> Read(const Reads& from, const Statement& stmt, Params p) {
        auto db = Reader(from);
        if (!db) co_return std::pair<platform::pg::Rows, Err>{platform::pg::Rows(), database::NotConnected()};
        co_return co_await db->Exec(stmt, std::move(p));
    }

    // Runs one statement on the primary; a database not connected yet is an error like any other.
    asio::awaitable<std::pair<platform::pg::Rows, Err>> Run(const Statement& stmt, Params p) {
        auto* db = DB.DB();
        if (!db) co_return std::pair<platform::pg::Rows, Err>{platform::pg::Rows(), database::NotConnected()};
        co_return co_await db->Exec(stmt, std::move(p));
    }

    static Params IdParams(uint32_t id) {
        Params p;
        p.Int8(id);
        return p;
    }
};

}  // namespace app::module::resource
