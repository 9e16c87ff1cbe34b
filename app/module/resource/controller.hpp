// The controller of the resource pattern: HTTP in and out (the path's id,
// the request bodies, the list query, the validator of a GET answer, a long
// list sent as its rows arrive).
#pragma once

#include "app/module/resource/records.hpp"
#include "app/module/resource/repository.hpp"
#include "app/module/resource/service.hpp"
#include "app/module/resource/tables.hpp"
#include "config/config/config.hpp"
#include "config/logger/logger.hpp"
#include "platform/http/app.hpp"
#include "utils/listquery/listquery.hpp"
#include "utils/paginator/paginator.hpp"
#include "utils/response/response.hpp"
#include "utils/validator/validator.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace app::module::resource {

// "strconv.ParseUint" semantics: an unsigned decimal of at most 32 bits.
std::pair<uint32_t, Err> ParseId(std::string_view text);

// The strong entity tag of the row with the given id of `table` at
// `version` (its kRowVersion): it changes with every write of the row, and
// with the build.
std::string RowTag(std::string_view table, uint32_t id, int64_t version);

// Whether the request prefers the row as stored in the answer (Prefer:
// return=representation, RFC 7240).
bool WantsRepresentation(const Ctx& c);

// What a write of row `id` of `table` asks beyond its body: If-Match
// (checked against the tags RowTag makes for that row) and Prefer. A
// malformed If-Match is a 400.
std::pair<WriteAsk, Err> ReadWriteAsk(const Ctx& c, std::string_view table, uint32_t id);

// The position a request's client wrote up to, by its token: the
// X-Read-After header, or (with `cookie`) the read_after cookie; none
// without one. A token that names no position (forged, or garbled) asks for
// all of them: the read goes to the primary.
std::optional<platform::pg::Lsn> ReadAfter(const Ctx& c, bool cookie);

// Gives the client the token of a write (X-Read-After, and with `cookie`
// the read_after cookie).
void SetReadAfter(Ctx& c, const std::string& token, bool cookie);

// The validator of a GET answer of the API, with [caching] on.
//
// Its tag is weak (the answer may go out compressed in any coding) and is
// made of all the answer depends on: the build of the program (the format of
// answers), the request's path and query, and the change count of the
// tables the answer reads (the resource's own, and those its embeds and
// relation filters read), which grows with every statement that writes to
// one of them and never repeats a value. A conditional request is so answered 304
// from that count alone, without reading the rows. Without a change count
// (counts = "scan", a database migrated without [caching]) the tag is made of
// the answer's own bytes instead.
class Validator {
public:
    Validator(Ctx& c, const config::Config& cfg) : c_(c), cfg_(cfg) {}

    // Makes the tag from the change count of the tables the answer reads
    // (the resource's own, and those of `query`'s relations); true when the
    // client's copy is current, the 304 then answered.
    template <class Repo>
    asio::awaitable<bool> Fresh(Repo& repo, const utils::listquery::ListQuery* query = nullptr, Reads from = {}) {
        if (!cfg_.Caching.Enable) co_return false;
        const std::optional<int64_t> changes = co_await repo.Changes(query, std::move(from));
        if (!changes) co_return false;
        tag_ = Tag(*changes);
        co_return NotModified(false);
    }

    // Tags the answer with a row's own strong tag (RowTag) instead.
    void Row(std::string tag) {
        if (cfg_.Caching.Enable) tag_ = std::move(tag);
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
        auto [query, qerr] = utils::listquery::Read(c.QueryString(), TableOf<R>());
        if (qerr) co_return qerr;
        // A named request: a temporary of a class type in a co_await operand is not safe with every compiler.
        QueryRequest<R> req{paging, std::move(query), ReadsOf(c)};
        Validator v(c, service_.Repo.DB.Cfg);
        if (co_await v.Fresh(service_.Repo, &req.Query, req.From)) co_return Err{};
        if (paging.Limit < 0) co_return v.Done(co_await Everything(c, std::move(req)));
        const bool shaped = req.Query.Shaped();
        if (req.Query.selection.continued) {
            if (shaped) {
                auto [data, next, err] = co_await service_.AfterShaped(std::move(req));
                if (err) co_return err;
                const utils::paginator::Continuation meta{paging.Limit, std::move(next)};
                co_return v.Done(Answer(c, list_, data, meta));
            }
            auto [list, next, err] = co_await service_.After(std::move(req));
            if (err) co_return err;
            const utils::paginator::Continuation meta{paging.Limit, std::move(next)};
            co_return v.Done(Answer(c, list_, list, meta));
        }
        if (shaped) {
            auto [data, meta, err] = co_await service_.AllShaped(std::move(req));
            if (err) co_return err;
            co_return v.Done(Answer(c, list_, data, meta));
        }
        auto [list, meta, err] = co_await service_.All(std::move(req));
        if (err) co_return err;
        co_return v.Done(Answer(c, list_, list, meta));
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    asio::awaitable<Err> Show(Ctx& c) {
        auto [id, perr] = ParseId(c.Params("id"));
        if (perr) co_return perr;
        auto [shape, serr] = utils::listquery::ReadShape(c.QueryString(), TableOf<R>());
        if (serr) co_return serr;
        Validator v(c, service_.Repo.DB.Cfg);
        const Reads from = ReadsOf(c);
        if (shape.Shaped()) {
            if (co_await v.Fresh(service_.Repo, &shape, from)) co_return Err{};
            auto [data, err] = co_await service_.ShowShaped(id, std::move(shape), from);
            if (err) co_return err;
            co_return v.Done(utils::response::Resp(c, {.Messages = {boost::json::value(read_)}, .Data = data}));
        }
        if (!Caching()) {
            auto [found, err] = co_await service_.Show(id, from);
            if (err) co_return err;
            co_return utils::response::Resp(c, {.Messages = {boost::json::value(read_)}, .Data = found});
        }
        // The row's own tag, which a write's If-Match can name.
        auto [found, version, err] = co_await service_.Find(id, from);
        if (err) co_return err;
        v.Row(RowTag(TableOf<R>().name, id, version));
        co_return v.Done(utils::response::Resp(c, {.Messages = {boost::json::value(read_)}, .Data = found}));
    }

    asio::awaitable<Err> Save(Ctx& c) {
        WriteAsk ask;
        ask.representation = WantsRepresentation(c);
        const config::logger::Logger log = service_.Log.With(c.LogFields());
        if (ManyRows(c)) co_return co_await SaveMany(c, ask.representation, log);
        CreateRequest<R> req;
        if (Err e = utils::validator::ParseAndValidate(c, req)) co_return e;
        if (ask.Plain()) {
            if (Err e = co_await service_.Save(req, log)) co_return e;
            co_await GiveToken(c);
            co_return utils::response::Resp(c, {.Messages = {boost::json::value(created_)}});
        }
        auto [row, version, err] = co_await service_.SaveRow(req, log);
        if (err) co_return err;
        co_await GiveToken(c);
        co_return Stored(c, created_, ask, row, version);
    }

    asio::awaitable<Err> Update(Ctx& c) {
        auto [target, terr] = WriteTarget(c);
        if (terr) co_return terr;
        UpdateRequest<R> req;
        if (Err e = utils::validator::ParseAndValidate(c, req)) co_return e;
        const config::logger::Logger log = service_.Log.With(c.LogFields());
        if (target.ask.Plain()) {
            if (Err e = co_await service_.Update(target.id, req, log)) co_return e;
            co_await GiveToken(c);
            co_return utils::response::Resp(c, {.Messages = {boost::json::value(updated_)}});
        }
        auto [row, version, err] = co_await service_.UpdateRow(target.id, req, target.ask, log);
        if (err) co_return err;
        co_await GiveToken(c);
        co_return Stored(c, updated_, target.ask, row, version);
    }

    // A JSON merge patch (RFC 7396): the keys it holds are set, the others
    // left; a row that does not exist is a 404.
    asio::awaitable<Err> Patch(Ctx& c) {
        auto [target, terr] = WriteTarget(c);
        if (terr) co_return terr;
        PatchRequest<R> req;
        uint64_t fields = 0;
        if (Err e = utils::validator::ParsePatch(c, req, fields)) co_return e;
        // The id is every row's first field.
        if ((fields & 1) != 0 && req.row.ID != target.id) co_return utils::validator::BadPatch("id cannot be changed by a patch");
        if (Err e = utils::validator::Validate(req, fields)) co_return e;
        const config::logger::Logger log = service_.Log.With(c.LogFields());
        auto [row, version, err] = co_await service_.Patch(target.id, req, fields, target.ask, log);
        if (err) co_return err;
        if (!row && !target.ask.conditional) co_return platform::http::HttpError(404, "record not found");
        co_await GiveToken(c);
        co_return Stored(c, updated_, target.ask, row, version);
    }

    asio::awaitable<Err> Delete(Ctx& c) {
        auto [target, terr] = WriteTarget(c);
        if (terr) co_return terr;
        if (target.ask.Plain()) {
            if (Err e = co_await service_.Delete(target.id)) co_return e;
            co_await GiveToken(c);
            co_return utils::response::Resp(c, {.Messages = {boost::json::value(deleted_)}});
        }
        auto [row, version, err] = co_await service_.DeleteRow(target.id, target.ask);
        if (err) co_return err;
        co_await GiveToken(c);
        // The row is gone: its version names nothing any more.
        co_return Stored(c, deleted_, target.ask, row, std::nullopt);
    }

protected:
    S& service_;

private:
    bool Caching() const { return service_.Repo.DB.Cfg.Caching.Enable; }

    // Where this request's reads go: with standbys, by the position its
    // client's token names (X-Read-After, or the cookie), if any.
    Reads ReadsOf(const Ctx& c) const {
        const database::Database& db = service_.Repo.DB;
        if (!db.Replicas()) return db.Reads();
        return db.Reads(ReadAfter(c, db.Cfg.DB.Postgres.ReadAfterCookie));
    }

    // After a write, with standbys: the position the client's next reads
    // must have (X-Read-After, and the cookie when it is on).
    asio::awaitable<void> GiveToken(Ctx& c) {
        const database::Database& db = service_.Repo.DB;
        if (!db.Replicas()) co_return;
        auto [position, err] = co_await db.Replicas()->Position();
        if (!err) SetReadAfter(c, platform::pg::ReadToken(position), db.Cfg.DB.Postgres.ReadAfterCookie);
    }

    // The row a write of one names, and what the write asks beyond its body.
    struct Target {
        uint32_t id = 0;
        WriteAsk ask;
    };
    static std::pair<Target, Err> WriteTarget(const Ctx& c) {
        auto [id, err] = ParseId(c.Params("id"));
        if (err) return {Target{}, err};
        auto [ask, aerr] = ReadWriteAsk(c, TableOf<R>().name, id);
        return {Target{id, std::move(ask)}, aerr};
    }

    // A write's answer: 412 when its precondition held for no row; with the
    // row as stored when it was asked for and there is one (and, with
    // [caching] on, the row's tag while it exists).
    Err Stored(Ctx& c, const std::string& message, const WriteAsk& ask, const std::optional<Response<R>>& row,
               std::optional<int64_t> version) {
        if (ask.conditional && !row) return platform::http::HttpError(412, "Precondition Failed");
        if (!ask.representation || !row) return utils::response::Resp(c, {.Messages = {boost::json::value(message)}});
        c.Set("Preference-Applied", "return=representation");
        if (version && Caching()) c.Set("ETag", RowTag(TableOf<R>().name, row->row.ID, *version));
        return utils::response::Resp(c, {.Messages = {boost::json::value(message)}, .Data = *row});
    }

    // Whether the body is a JSON array: rows to create at once.
    static bool ManyRows(const Ctx& c) {
        if (!utils::validator::MediaType(c.Get("Content-Type")).ends_with("json")) return false;
        const std::string_view body = c.Body();
        const size_t first = body.find_first_not_of(" \t\r\n");
        return first != std::string_view::npos && body[first] == '[';
    }

    // Creates every row of a JSON array in one statement, or none: a row that
    // fails validation fails them all, its messages under its index.
    asio::awaitable<Err> SaveMany(Ctx& c, bool representation, const config::logger::Logger& log) {
        const size_t most = static_cast<size_t>(service_.Repo.DB.Cfg.App.BulkLimit);
        std::vector<CreateRequest<R>> reqs;
        if (Err e = ReadRows(c.Body(), most, reqs)) co_return e;
        std::vector<Response<R>> stored;
        if (Err e = co_await service_.SaveMany(reqs, representation, log, stored)) co_return e;
        co_await GiveToken(c);
        if (!representation) co_return utils::response::Resp(c, {.Messages = {boost::json::value(created_)}});
        c.Set("Preference-Applied", "return=representation");
        co_return utils::response::Resp(c, {.Messages = {boost::json::value(created_)}, .Data = stored});
    }

    static Err ReadRows(std::string_view body, size_t most, std::vector<CreateRequest<R>>& reqs) {
        const CreateRequest<R> probe;
        const auto known = [&probe](std::string_view key) {
            bool found = false;
            platform::record::ForEachField(probe, [&](const platform::record::Field& f, auto&) {
                found = found || platform::EqualFold(f.key, key);
            });
            return found;
        };
        boost::json::value doc;
        if (Err e = platform::json::ParseForRecords(body, known, most, doc)) return platform::http::HttpError(400, e.Text());
        const boost::json::array& rows = doc.as_array();
        if (rows.size() > most) {
            return platform::http::HttpError(413, "more than " + std::to_string(most) + " rows to create (app.bulk-limit)");
        }
        if (rows.empty()) return platform::http::HttpError(400, "no rows to create");
        reqs.resize(rows.size());
        utils::validator::ValidationErrors failed;
        const std::string_view name = platform::record::RecordTraits<CreateRequest<R>>::Name();
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::string at = std::to_string(i);
            if (!rows[i].is_object()) return platform::http::HttpError(400, "row " + at + " is not an object");
            if (Err e = platform::json::ReadValue(rows[i], reqs[i], name)) return platform::http::HttpError(400, "row " + at + ": " + e.Text());
            if (Err e = utils::validator::Validate(reqs[i], ~uint64_t{0}, at + ".")) {
                for (auto& fe : e.As<utils::validator::ValidationErrors>()->Errors) failed.Errors.push_back(std::move(fe));
            }
        }
        if (!failed.Errors.empty()) return failed;
        return Err{};
    }

    template <class Data, class Meta>
    static Err Answer(Ctx& c, const std::string& message, const Data& data, const Meta& meta) {
        return utils::response::Resp(c, {.Messages = {boost::json::value(message)}, .Data = data, .Meta = meta});
    }

    // A list being written as its rows arrive.
    struct Written {
        Written(const std::string& message, Pagination paging, const utils::listquery::ListQuery& query)
            : envelope(out, boost::json::value(message)),
              paging(paging),
              continued{paging.Limit, {}},
              is_continued(query.selection.continued),
              shaped(query.Shaped()) {
            shape.fields = query.fields;
            shape.embeds = query.embeds;
        }
        std::string out;
        utils::response::RowsEnvelope envelope;
        Pagination paging;
        utils::paginator::Continuation continued;
        bool is_continued, shaped;
        utils::listquery::ListQuery shape;  // the fields and embeds of shaped rows
        RecordStream<typename R::Row> rows;

        // Writes the rows that have arrived; false at their end (the envelope then complete).
        asio::awaitable<Result<bool>> More() {
            if (shaped) co_return co_await MoreShaped();
            auto [batch, err] = co_await rows.Next();
            if (err) co_return Result<bool>{false, err};
            if (batch.empty()) co_return Result<bool>{End(), Err{}};
            for (const auto& row : batch) envelope.Row(Response<R>{row});
            co_return Result<bool>{true, Err{}};
        }

        asio::awaitable<Result<bool>> MoreShaped() {
            auto [batch, err] = co_await rows.NextRows();
            if (err) co_return Result<bool>{false, err};
            if (batch.empty()) co_return Result<bool>{End(), Err{}};
            for (const platform::pg::Rows& r : batch) {
                for (int i = 0; i < r.Count(); ++i) {
                    platform::json::RawValue row;
                    if (Err e = WriteShapedRow(TableOf<R>(), r, i, shape, row.text)) co_return Result<bool>{false, e};
                    envelope.Row(row);
                }
            }
            co_return Result<bool>{true, Err{}};
        }

        bool End() {
            is_continued ? envelope.End(continued) : envelope.End(paging);
            return false;
        }
    };

    // Every row the request picks: a short list is answered whole, a long
    // one as its rows arrive. A failure before the first piece goes out is
    // answered as always; after it, the answer is cut short.
    asio::awaitable<Err> Everything(Ctx& c, QueryRequest<R> req) {
        auto written = std::make_shared<Written>(list_, req.Pagination, req.Query);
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

}  // namespace app::module::resource
