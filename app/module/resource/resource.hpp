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
//   };                                               // whose rows the database also counts per value
//
// From it come the request records (views over the row: the create request
// shows every column but id, created_at and updated_at, the update request
// every column), the response record, and the five layers: repository (the
// only one that speaks to the database), service (mapping and logging),
// controller (HTTP in and out), router (five routes under the base path).
#pragma once

#include "app/database/database.hpp"
#include "config/config/minio.hpp"
#include "config/logger/logger.hpp"
#include "platform/core/record.hpp"
#include "platform/http/app.hpp"
#include "platform/pg/counts.hpp"
#include "platform/pg/record.hpp"
#include "utils/listquery/listquery.hpp"
#include "utils/paginator/paginator.hpp"
#include "utils/response/response.hpp"
#include "utils/validator/validator.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace app::module::resource {

namespace asio = boost::asio;
using platform::Err;
using platform::http::Ctx;
using utils::paginator::Pagination;

// Rules of one field, where they are other than `required`.
struct Rule {
    std::string_view field;
    std::string_view rules;
};

template <class R>
concept HasRules = requires { R::Rules; };

// Which request bodies the API document describes for a resource (its
// `DocumentedBodies`; none when it has no such member).
enum class DocumentedBodies {
    None,
    CreateForBoth,  // the create body, for the create and the update
    Each,           // the create body and the update body, the update in JSON
};

template <class R>
constexpr DocumentedBodies DocumentedBodiesOf() {
    if constexpr (requires { R::Documented; }) {
        return R::Documented;
    } else {
        return DocumentedBodies::None;
    }
}

// The indexes of a resource's table beyond its key (its `Indexes`: each a
// comma-separated list of columns; none when it has no such member).
template <class R>
constexpr std::span<const std::string_view> IndexesOf() {
    if constexpr (requires { R::Indexes; }) {
        return R::Indexes;
    } else {
        return {};
    }
}

// The column whose rows the database also counts per value (its
// `CountedBy`; none when it has no such member), so that a list filtered on
// that column alone costs no more than the whole list.
template <class R>
constexpr std::string_view CountedByOf() {
    if constexpr (requires { R::CountedBy; }) {
        return R::CountedBy;
    } else {
        return {};
    }
}

// The rules of a request field: the resource's own, else `required`; the two
// time stamps an update may carry have none.
template <class R>
constexpr std::string_view RulesOf(std::string_view field) {
    if constexpr (HasRules<R>) {
        for (const Rule& r : R::Rules)
            if (r.field == field) return r.rules;
    }
    if (platform::pg::IsAutoTime(field)) return {};
    return "required";
}

// What a request or an answer shows of a row: the create request every
// column but id, created_at and updated_at; the update request and the
// response every column.
enum class View { Create, Update, Response };

template <class R, View V>
struct RowView {
    typename R::Row row;
    typename R::Row ToEntity() const { return row; }
};

template <class R>
using CreateRequest = RowView<R, View::Create>;
template <class R>
using UpdateRequest = RowView<R, View::Update>;
template <class R>
using Response = RowView<R, View::Response>;

// A list request: its page, and the filters and order it asks for.
template <class R>
struct QueryRequest {
    ::utils::paginator::Pagination Pagination;
    ::utils::listquery::ListQuery Query;
};

// The record name of a view: "CitiesCreateRequest", "CitiesResponse".
template <class R, View V>
std::string_view ViewName() {
    static const std::string name = std::string(R::Name) + (V == View::Create   ? "CreateRequest"
                                                            : V == View::Update ? "UpdateRequest"
                                                                                : "Response");
    return name;
}

// A value of a layer together with its error.
template <class... T>
using Result = std::tuple<T..., Err>;

// Maps a row to its response record; no row gives no response.
template <class R>
std::optional<Response<R>> ResponseMapper(const typename R::Row* row) {
    if (!row) return std::nullopt;
    return Response<R>{*row};
}

// "strconv.ParseUint" semantics: an unsigned decimal of at most 32 bits.
std::pair<uint32_t, Err> ParseId(std::string_view text);

// "record not found", also written to the statement log.
Err RecordNotFound(std::string_view sql);

// The validator of a GET answer of the API, with [caching] on.
//
// Its tag is weak (the answer may go out compressed in any coding) and is
// made of all the answer depends on: the build of the program (the format of
// answers), the request's path and query, and the change count of the one
// table the resource reads, which grows with every statement that writes to
// it and never repeats a value. A conditional request is so answered 304
// from that count alone, without reading the rows. Without a change count
// (counts = "scan", a database migrated without [caching]) the tag is made of
// the answer's own bytes instead.
class Validator {
public:
    Validator(Ctx& c, const config::Config& cfg) : c_(c), cfg_(cfg) {}

    // Makes the tag from the table's change count; true when the client's
    // copy is current, the 304 then answered.
    template <class Repo>
    asio::awaitable<bool> Fresh(Repo& repo) {
        if (!cfg_.Caching.Enable) co_return false;
        const std::optional<int64_t> changes = co_await repo.Changes();
        if (!changes) co_return false;
        tag_ = Tag(*changes);
        co_return NotModified(false);
    }

    // Once the answer is made: `err` passes through; a good answer gets the
    // validator headers, and the tag of its bytes when no change count made
    // one (a 304 when the client's copy is current).
    Err Done(Err err);

private:
    std::string Tag(int64_t changes) const;
    void SetHeaders();
    // Answers 304 when If-None-Match holds; `answered`: the answer is made
    // (so the record exists).
    bool NotModified(bool answered);

    Ctx& c_;
    const config::Config& cfg_;
    std::string tag_;
};
// An update without a row condition is refused.
Err MissingWhere();

// ---------------------------------------------------------------- repository

// The rows of a streamed list as records, as they arrive.
template <class Row>
class RecordStream {
public:
    RecordStream() = default;
    explicit RecordStream(platform::pg::RowStream rows) : rows_(std::move(rows)) {}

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
    explicit Repository(database::Database& db) : DB(db) {}

    // Counts the rows the request picks (a failed count leaves 0), completes
    // the paging record and reads one page of them, by id unless the request
    // orders them otherwise.
    asio::awaitable<Page> GetAll(QueryRequest<R> req) {
        auto* db = DB.DB();
        if (!db) co_return Page{{}, req.Pagination, database::NotConnected()};
        ListStatements list(req, Kept());
        // Both statements leave in one round trip, each in its own transaction.
        std::vector<std::pair<const platform::pg::Statement*, platform::pg::Params>> batch;
        batch.emplace_back(list.count, list.count_params);
        batch.emplace_back(list.page, std::move(list.page_params));
        auto results = co_await db->ExecAll(std::move(batch));
        Pagination p = req.Pagination;
        p.Count = co_await Counted(*db, list, results[0]);
        p = utils::paginator::Paging(p);
        auto& [rows, err] = results[1];
        if (err) co_return Page{{}, p, err};
        std::vector<Row> page;
        if (Err e = ReadRows(rows, rows.Count(), page)) co_return Page{{}, p, e};
        co_return Page{std::move(page), p, Err{}};
    }

    // A continued list: up to `limit` rows after the request's continuation,
    // and the continuation of the rows after them (empty when none follow).
    asio::awaitable<Continued> GetAfter(QueryRequest<R> req) {
        auto* db = DB.DB();
        if (!db) co_return Continued{{}, {}, database::NotConnected()};
        ListStatements list(req, Kept());
        auto [rows, err] = co_await db->Exec(*list.page, std::move(list.page_params));
        if (err) co_return Continued{{}, {}, err};
        const int limit = std::max(0, req.Pagination.Limit);
        std::string next;
        if (rows.Count() > limit && limit > 0) next = utils::listquery::After(rows, limit - 1, req.Query, Columns());
        std::vector<Row> page;
        if (Err e = ReadRows(rows, std::min(rows.Count(), limit), page)) co_return Continued{{}, {}, e};
        co_return Continued{std::move(page), std::move(next), Err{}};
    }

    // Every row the request picks (a list with a negative limit), handed
    // over as they arrive, and the paging record of the whole list.
    asio::awaitable<Streamed> Stream(QueryRequest<R> req) {
        auto* db = DB.DB();
        if (!db) co_return Streamed{req.Pagination, RecordStream<Row>(), database::NotConnected()};
        ListStatements list(req, Kept());
        std::vector<std::pair<const platform::pg::Statement*, platform::pg::Params>> before;
        if (list.count) before.emplace_back(list.count, list.count_params);
        auto [results, rows] = co_await db->Stream(std::move(before), *list.page, std::move(list.page_params));
        Pagination p = req.Pagination;
        if (list.count) p.Count = co_await Counted(*db, list, results[0]);
        co_return Streamed{utils::paginator::Paging(p), RecordStream<Row>(std::move(rows)), Err{}};
    }

    asio::awaitable<Found> FindOne(uint32_t id) {
        auto [rows, err] = co_await Run(Statements().find, IdParams(id));
        if (err) co_return Found{std::nullopt, err};
        if (rows.Count() == 0) co_return Found{std::nullopt, RecordNotFound(Statements().find.sql)};
        Row row;
        if (Err e = platform::pg::ReadRow(rows, 0, row)) co_return Found{std::nullopt, e};
        co_return Found{std::move(row), Err{}};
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

    static std::span<const platform::pg::ColumnSpec> Columns() {
        static const auto columns = platform::pg::Columns<Row>();
        return columns;
    }

    // The table's change count; none when its changes are not counted (or
    // it cannot be read).
    asio::awaitable<std::optional<int64_t>> Changes() {
        static const Statement changes = platform::pg::ChangeCount(Statements().table);
        auto [rows, err] = co_await Run(changes, Params());
        if (err || rows.Count() == 0 || rows.IsNull(0, 0)) co_return std::nullopt;
        co_return rows.Int8(0, 0);
    }

    database::Database& DB;

private:
    using Statement = platform::pg::Statement;
    using Params = platform::pg::Params;

    static const platform::pg::TableStatements<Row>& Statements() { return platform::pg::TableStatements<Row>::Get(); }

    bool Kept() const { return DB.Cfg.DB.Postgres.Counts == "kept"; }

    // The statements of a list request and their parameters: the count
    // (none for a continued list, which is not counted) and the page.
    struct ListStatements {
        ListStatements(const QueryRequest<R>& req, bool kept) {
            const platform::pg::Selection& sel = req.Query.selection;
            const auto& table = Statements();
            if (!req.Query.Empty()) shaped = platform::pg::Select(table.table, table.columns, sel);
            scan = sel.where.empty() ? &table.count : &shaped.count;
            if (!sel.continued) {
                count = scan;
                if (kept && sel.where.empty()) count = &table.kept_count;
                if (kept && CountedByValue(sel)) count = &GroupCount();
                count_params = count == &table.kept_count ? Params() : req.Query.values;
            }
            page = req.Query.Empty() ? &table.page : &shaped.page;
            page_params = req.Query.values;
            if (sel.continued) {
                // One row more than asked for tells whether rows follow.
                const int64_t limit = req.Pagination.Limit;
                limit < 0 ? page_params.Null() : page_params.Int8(limit + 1);
            } else {
                AppendPage(page_params, req.Pagination);
            }
        }
        ListStatements(const ListStatements&) = delete;

        platform::pg::SelectStatements shaped;
        const Statement* count = nullptr;
        const Statement* scan = nullptr;  // the count that reads the rows themselves
        Params count_params;
        const Statement* page = nullptr;
        Params page_params;
    };

    // Whether the rows are picked by one value of the column whose count
    // the database keeps per value.
    static bool CountedByValue(const platform::pg::Selection& sel) {
        constexpr std::string_view by = CountedByOf<R>();
        return !by.empty() && sel.where.size() == 1 && sel.where[0].column == by &&
               sel.where[0].op == platform::pg::Compare::Eq;
    }

    static const Statement& GroupCount() {
        static const Statement s = [] {
            constexpr std::string_view by = CountedByOf<R>();
            platform::pg::Oid type = platform::pg::Oid::Bool;
            for (const auto& c : Columns())
                if (c.name == by) type = c.type.oid;
            return platform::pg::KeptGroupCount(Statements().table, type);
        }();
        return s;
    }

    // The count a list read (0 when it failed); a table whose count is not
    // kept (a database not migrated yet, counts dropped) is counted by
    // reading the rows.
    static asio::awaitable<int64_t> Counted(platform::pg::Pool& db, const ListStatements& list,
                                            const std::pair<platform::pg::Rows, Err>& result) {
        const bool kept = !result.second && !result.first.IsNull(0, 0);
        if (kept || list.count == list.scan) co_return result.second ? 0 : result.first.Int8(0, 0);
        if (result.second && !platform::pg::CountsMissing(result.second)) co_return 0;
        // Named: a prvalue made in a co_await operand is destroyed twice by GCC 12.
        Params params = list.count == &Statements().kept_count ? Params() : list.count_params;
        auto [rows, err] = co_await db.Exec(*list.scan, std::move(params));
        co_return err ? 0 : rows.Int8(0, 0);
    }

    static Err ReadRows(const platform::pg::Rows& rows, int count, std::vector<Row>& out) {
        out.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            if (Err e = platform::pg::ReadRow(rows, i, out[static_cast<size_t>(i)])) return e;
        }
        return Err{};
    }

    // Runs one statement; a database not connected yet is an error like any other.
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

    // LIMIT and OFFSET; a negative limit and a zero offset are NULL (none).
    static void AppendPage(Params& p, const Pagination& paging) {
        if (paging.Limit >= 0) {
            p.Int8(paging.Limit);
        } else {
            p.Null();
        }
        if (paging.Offset > 0) {
            p.Int8(paging.Offset);
        } else {
            p.Null();
        }
    }
};

// ---------------------------------------------------------------- service

template <class R>
class Service {
public:
    using Row = typename R::Row;
    using List = Result<std::vector<Response<R>>, Pagination>;
    using Continued = Result<std::vector<Response<R>>, std::string>;
    using Streamed = typename Repository<R>::Streamed;
    using One = Result<std::optional<Response<R>>>;
    Service(Repository<R>& repo, config::logger::Logger log) : Repo(repo), Log(std::move(log)) {}

    asio::awaitable<List> All(QueryRequest<R> req) {
        auto [rows, paging, err] = co_await Repo.GetAll(std::move(req));
        co_return List{Responses(rows), paging, err};
    }

    asio::awaitable<Continued> After(QueryRequest<R> req) {
        auto [rows, next, err] = co_await Repo.GetAfter(std::move(req));
        co_return Continued{Responses(rows), std::move(next), err};
    }

    // Every row the request picks, as the rows arrive (mapped as they are written).
    asio::awaitable<Streamed> Stream(QueryRequest<R> req) { co_return co_await Repo.Stream(std::move(req)); }

    asio::awaitable<One> Show(uint32_t id) {
        auto [row, err] = co_await Repo.FindOne(id);
        if (err) co_return One{std::nullopt, err};
        co_return One{ResponseMapper<R>(&*row), Err{}};
    }

    // `log` is the service's logger with the request's own fields.
    asio::awaitable<Err> Save(const CreateRequest<R>& req, const config::logger::Logger& log) {
        log.Info().Any("data", req).Send();
        Row row = req.ToEntity();
        co_return co_await Repo.Create(row);
    }

    asio::awaitable<Err> Update(uint32_t id, const UpdateRequest<R>& req, const config::logger::Logger& log) {
        log.Info().Any("data", req).Send();
        co_return co_await Repo.Update(id, req.ToEntity());
    }

    asio::awaitable<Err> Delete(uint32_t id) { co_return co_await Repo.Delete(id); }

    Repository<R>& Repo;
    config::logger::Logger Log;

private:
    static std::vector<Response<R>> Responses(const std::vector<Row>& rows) {
        std::vector<Response<R>> list;
        list.reserve(rows.size());
        for (const Row& row : rows) list.push_back(*ResponseMapper<R>(&row));
        return list;
    }
};

// ---------------------------------------------------------------- controller

// A list of every row (a negative limit) up to this size is sent whole, as
// any answer; a longer one is sent as its rows come from the database, in
// pieces of about kListPiece bytes, so that it never waits in memory whole.
inline constexpr size_t kListWhole = 256 * 1024;
inline constexpr size_t kListPiece = 64 * 1024;

template <class R, class S = Service<R>>
class Controller {
public:
    explicit Controller(S& service)
        : service_(service),
          list_(std::string(R::Name) + " list successfully retrieved"),
          read_(std::string(R::Name) + " successfully retrieved"),
          created_(std::string(R::Name) + " successfully created"),
          updated_(std::string(R::Name) + " successfully updated"),
          deleted_(std::string(R::Name) + " successfully deleted") {}

// GCC 12 takes the frame's own operator delete for a mismatch with its
// allocation once this coroutine's start is inlined (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
    asio::awaitable<Err> All(Ctx& c) {
        auto [paging, perr] = utils::paginator::Paginate(c);
        if (perr) co_return perr;
        auto [query, qerr] = utils::listquery::Read(c.QueryString(), Repository<R>::Columns());
        if (qerr) co_return qerr;
        // A named request: a temporary of a class type in a co_await operand is not safe with every compiler.
        QueryRequest<R> req{paging, std::move(query)};
        Validator v(c, service_.Repo.DB.Cfg);
        if (co_await v.Fresh(service_.Repo)) co_return Err{};
        if (paging.Limit < 0) co_return v.Done(co_await Everything(c, std::move(req)));
        if (req.Query.selection.continued) {
            auto [list, next, err] = co_await service_.After(std::move(req));
            if (err) co_return err;
            const utils::paginator::Continuation meta{paging.Limit, std::move(next)};
            co_return v.Done(utils::response::Resp(c, {.Messages = {boost::json::value(list_)}, .Data = list, .Meta = meta}));
        }
        auto [list, meta, err] = co_await service_.All(std::move(req));
        if (err) co_return err;
        co_return v.Done(utils::response::Resp(c, {.Messages = {boost::json::value(list_)}, .Data = list, .Meta = meta}));
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    asio::awaitable<Err> Show(Ctx& c) {
        auto [id, perr] = ParseId(c.Params("id"));
        if (perr) co_return perr;
        Validator v(c, service_.Repo.DB.Cfg);
        if (co_await v.Fresh(service_.Repo)) co_return Err{};
        auto [found, err] = co_await service_.Show(id);
        if (err) co_return err;
        co_return v.Done(utils::response::Resp(c, {.Messages = {boost::json::value(read_)}, .Data = found}));
    }

    asio::awaitable<Err> Save(Ctx& c) {
        CreateRequest<R> req;
        if (Err e = utils::validator::ParseAndValidate(c, req)) co_return e;
        const config::logger::Logger log = service_.Log.With(c.LogFields());
        if (Err e = co_await service_.Save(req, log)) co_return e;
        co_return utils::response::Resp(c, {.Messages = {boost::json::value(created_)}});
    }

    asio::awaitable<Err> Update(Ctx& c) {
        auto [id, perr] = ParseId(c.Params("id"));
        if (perr) co_return perr;
        UpdateRequest<R> req;
        if (Err e = utils::validator::ParseAndValidate(c, req)) co_return e;
        const config::logger::Logger log = service_.Log.With(c.LogFields());
        if (Err e = co_await service_.Update(id, req, log)) co_return e;
        co_return utils::response::Resp(c, {.Messages = {boost::json::value(updated_)}});
    }

    asio::awaitable<Err> Delete(Ctx& c) {
        auto [id, perr] = ParseId(c.Params("id"));
        if (perr) co_return perr;
        if (Err e = co_await service_.Delete(id)) co_return e;
        co_return utils::response::Resp(c, {.Messages = {boost::json::value(deleted_)}});
    }

protected:
    S& service_;

private:
    // A list being written as its rows arrive.
    struct Written {
        Written(const std::string& message, Pagination paging, bool continued)
            : envelope(out, boost::json::value(message)), paging(paging), continued{paging.Limit, {}}, is_continued(continued) {}
        std::string out;
        utils::response::RowsEnvelope envelope;
        Pagination paging;
        utils::paginator::Continuation continued;
        bool is_continued;
        RecordStream<typename R::Row> rows;

        // Writes the rows that have arrived; false at their end (the envelope then complete).
        asio::awaitable<Result<bool>> More() {
            auto [batch, err] = co_await rows.Next();
            if (err) co_return Result<bool>{false, err};
            if (batch.empty()) {
                is_continued ? envelope.End(continued) : envelope.End(paging);
                co_return Result<bool>{false, Err{}};
            }
            for (const auto& row : batch) envelope.Row(Response<R>{row});
            co_return Result<bool>{true, Err{}};
        }
    };

    // Every row the request picks: a short list is answered whole, a long
    // one as its rows arrive. A failure before the first piece goes out is
    // answered as always; after it, the answer is cut short.
    asio::awaitable<Err> Everything(Ctx& c, QueryRequest<R> req) {
        auto written = std::make_shared<Written>(list_, req.Pagination, req.Query.selection.continued);
        auto [paging, rows, err] = co_await service_.Stream(std::move(req));
        if (err) co_return err;
        written->paging = paging;
        written->rows = std::move(rows);
        bool more = true;
        while (more && written->out.size() < kListWhole) {
            auto [again, e] = co_await written->More();
            if (e) co_return e;
            more = again;
        }
        c.Status(200);
        c.Type("application/json");
        if (!more) {
            c.ResponseBody() = std::move(written->out);
            co_return Err{};
        }
        c.SendStream(std::nullopt, [written](platform::http::BodyWriter& body) -> asio::awaitable<Err> {
            for (bool more = true; more;) {
                if (written->out.size() < kListPiece) {
                    auto [again, e] = co_await written->More();
                    if (e) co_return e;
                    more = again;
                    if (more) continue;
                }
                if (Err e = co_await body.Write(written->out)) co_return e;
                written->out.clear();
            }
            co_return Err{};
        });
        co_return Err{};
    }

    std::string list_, read_, created_, updated_, deleted_;
};

// ---------------------------------------------------------------- router

// Registers the five routes under the base path, in the pattern's order.
template <class R, class C>
void RegisterRecordRoutes(platform::http::Group& g, C& c) {
    const std::string n(R::Name);
    g.Get("/", [&c](Ctx& ctx) { return c.All(ctx); }, n + ".All");
    g.Get("/:id", [&c](Ctx& ctx) { return c.Show(ctx); }, n + ".Show");
    g.Post("/", [&c](Ctx& ctx) { return c.Save(ctx); }, n + ".Save");
    g.Put("/:id", [&c](Ctx& ctx) { return c.Update(ctx); }, n + ".Update");
    g.Delete("/:id", [&c](Ctx& ctx) { return c.Delete(ctx); }, n + ".Delete");
}

// A resource router: the application's router and the module's controller record.
template <class R, class ControllerRecord>
struct Router {
    platform::http::App& App;
    ControllerRecord Controller;
};

// The constructors of the four layers.
template <class R>
Repository<R> NewRepository(database::Database& db) {
    return Repository<R>(db);
}
template <class R, class S = Service<R>, class... Extra>
S NewService(Repository<R>& repo, config::logger::Logger log, Extra&... extra) {
    return S(repo, std::move(log), extra...);
}
template <class R, class S = Service<R>>
Controller<R, S> NewController(S& service) {
    return Controller<R, S>(service);
}
template <class R, class ControllerRecord>
Router<R, ControllerRecord> NewRouter(platform::http::App& app, ControllerRecord controller) {
    return Router<R, ControllerRecord>{app, controller};
}

// Installs the resource's routes; `Field` names the controller in the record.
template <class R, auto Field, class Rt>
void RegisterRoutes(Rt& router) {
    auto g = router.App.MakeGroup(R::BasePath);
    RegisterRecordRoutes<R>(g, *(router.Controller.*Field));
}

// The four layers of one resource, built once and kept for the process's life.
template <class R, class ControllerRecord, auto Field, class S = Service<R>, class C = resource::Controller<R, S>>
struct Module {
    template <class... Extra>
    Module(database::Database& db, config::logger::Logger log, platform::http::App& app, Extra&... extra)
        : repository(NewRepository<R>(db)),
          service(NewService<R, S>(repository, std::move(log), extra...)),
          controller(service),
          router(NewRouter<R>(app, Wrap(controller))) {}

    static ControllerRecord Wrap(C& c) {
        ControllerRecord rec{};
        rec.*Field = &c;
        return rec;
    }

    Repository<R> repository;
    S service;
    C controller;
    resource::Router<R, ControllerRecord> router;
};

// ---------------------------------------------------------------- registry entries

// What a module may be built with.
struct Deps {
    database::Database& db;
    config::logger::Logger log;
    platform::http::App& app;
    const config::MinioStorage& minio;
};

// A routed resource as the registry lists it: its description, its module,
// and the module's own constructor and route installer (`New…Module`,
// `Register…Routes`).
template <class R, class M, auto New, auto Register>
struct Entry {
    using Resource = R;
    using Module = M;
    using Row = typename R::Row;

    static std::unique_ptr<M> Make(const Deps& d) {
        if constexpr (std::is_invocable_v<decltype(New), database::Database&, config::logger::Logger,
                                          platform::http::App&, const config::MinioStorage&>) {
            return New(d.db, d.log, d.app, d.minio);
        } else {
            return New(d.db, d.log, d.app);
        }
    }
    static void Install(M& m) { Register(m.router); }
};

// A resource that needs nothing beyond the pattern: its controller record
// has one field, its module is built and routed the pattern's way. The
// registry line `resource::Plain<TagsResource>` is all such a resource takes.
template <class R>
struct PlainControllerRecord {
    Controller<R>* controller = nullptr;
};
template <class R>
using PlainModule = Module<R, PlainControllerRecord<R>, &PlainControllerRecord<R>::controller>;
template <class R>
std::unique_ptr<PlainModule<R>> NewPlainModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<PlainModule<R>>(db, std::move(log), app);
}
template <class R>
void RegisterPlainRoutes(Router<R, PlainControllerRecord<R>>& router) {
    RegisterRoutes<R, &PlainControllerRecord<R>::controller>(router);
}
template <class R>
using Plain = Entry<R, PlainModule<R>, &NewPlainModule<R>, &RegisterPlainRoutes<R>>;

template <class... T>
struct List {};

// Calls f.template operator()<T>() for each T of the list, in order.
template <class... T, class F>
void ForEach(List<T...>, F&& f) {
    (f.template operator()<T>(), ...);
}

template <class T, class... U>
constexpr bool Contains(List<U...>) {
    return (std::is_same_v<T, U> || ...);
}

// The modules of a list of entries, one of each, built once.
template <class L>
class Modules;
template <class... E>
class Modules<List<E...>> {
public:
    explicit Modules(const Deps& d) : all_(E::Make(d)...) {}
    template <class X>
    typename X::Module& Get() {
        return *std::get<std::unique_ptr<typename X::Module>>(all_);
    }
    // Installs every module's routes, in the list's order.
    void InstallRoutes() { (E::Install(Get<E>()), ...); }

private:
    std::tuple<std::unique_ptr<typename E::Module>...> all_;
};

}  // namespace app::module::resource

// The request and response records are views over the row record.
namespace platform::record {

template <class R, app::module::resource::View V>
struct RecordTraits<app::module::resource::RowView<R, V>> {
    using T = app::module::resource::RowView<R, V>;
    using Base = typename R::Row;
    static constexpr bool Includes(std::string_view f) {
        return V != app::module::resource::View::Create ||
               (f != kIdField && f != kCreatedAtField && f != kUpdatedAtField);
    }
    static constexpr std::string_view Rules(std::string_view f) {
        return V == app::module::resource::View::Response ? std::string_view() : app::module::resource::RulesOf<R>(f);
    }
    static std::string_view Name() { return app::module::resource::ViewName<R, V>(); }
    static Base& Of(T& t) { return t.row; }
    static const Base& Of(const T& t) { return t.row; }
};

}  // namespace platform::record
