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
    asio::awaitable<bool> Fresh(Repo& repo, const utils::listquery::ListQuery* query = nullptr) {
        if (!cfg_.Caching.Enable) co_return false;
        const std::optional<int64_t> changes = co_await repo.Changes(query);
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
        QueryRequest<R> req{paging, std::move(query)};
        Validator v(c, service_.Repo.DB.Cfg);
        if (co_await v.Fresh(service_.Repo, &req.Query)) co_return Err{};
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
        if (co_await v.Fresh(service_.Repo, &shape)) co_return Err{};
        if (shape.Shaped()) {
            auto [data, err] = co_await service_.ShowShaped(id, std::move(shape));
            if (err) co_return err;
            co_return v.Done(utils::response::Resp(c, {.Messages = {boost::json::value(read_)}, .Data = data}));
        }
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
