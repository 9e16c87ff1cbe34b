// The service of the resource pattern: rows mapped to response records,
// requests to rows, and the writes logged.
#pragma once

#include "app/module/resource/records.hpp"
#include "app/module/resource/repository.hpp"
#include "app/module/resource/tables.hpp"
#include "config/logger/logger.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::module::resource {

template <class R>
class Service {
public:
    using Row = typename R::Row;
    using List = Result<std::vector<Response<R>>, Pagination>;
    using Continued = Result<std::vector<Response<R>>, std::string>;
    using Streamed = typename Repository<R>::Streamed;
    using One = Result<std::optional<Response<R>>>;
    // Rows as the request shapes them (their fields, their embedded rows), written.
    using ShapedList = Result<platform::json::RawValue, Pagination>;
    using ShapedContinued = Result<platform::json::RawValue, std::string>;
    using ShapedOne = Result<platform::json::RawValue>;
    Service(Repository<R>& repo, config::logger::Logger log) : Repo(repo), Log(std::move(log)) {}

    asio::awaitable<ShapedList> AllShaped(QueryRequest<R> req) {
        const utils::listquery::ListQuery shape = Shape(req.Query);
        auto [rows, paging, err] = co_await Repo.GetPage(std::move(req));
        platform::json::RawValue data;
        if (!err) err = WriteShaped(TableOf<R>(), rows, rows.Count(), shape, data.text, false);
        co_return ShapedList{std::move(data), paging, err};
    }

    asio::awaitable<ShapedContinued> AfterShaped(QueryRequest<R> req) {
        const utils::listquery::ListQuery shape = Shape(req.Query);
        auto [rows, count, next, err] = co_await Repo.GetAfterRows(std::move(req));
        platform::json::RawValue data;
        if (!err) err = WriteShaped(TableOf<R>(), rows, count, shape, data.text, false);
        co_return ShapedContinued{std::move(data), std::move(next), err};
    }

    asio::awaitable<ShapedOne> ShowShaped(uint32_t id, utils::listquery::ListQuery shape, Reads from = {}) {
        const utils::listquery::ListQuery kept = Shape(shape);
        auto [rows, err] = co_await Repo.FindShaped(id, std::move(shape), std::move(from));
        platform::json::RawValue data;
        if (!err) err = WriteShaped(TableOf<R>(), rows, 1, kept, data.text, true);
        co_return ShapedOne{std::move(data), err};
    }

    // An error does not skip the mapping: whatever rows came back are mapped and err is returned
    // beside them, so the caller checks err before it uses the list.
    asio::awaitable<List> All(QueryRequest<R> req) {
        auto [rows, paging, err] = co_await Repo.GetAll(std::move(req));
        co_return List{Responses(rows), paging, err};
    }

    // Works as All does, but the second part of the result is a string, passed on from the
    // repository unchanged.
    asio::awaitable<Continued> After(QueryRequest<R> req) {
        auto [rows, next, err] = co_await Repo.GetAfter(std::move(req));
        co_return Continued{Responses(rows), std::move(next), err};
    }

    // Every row the request picks, as the rows arrive (mapped as they are written).
    asio::awaitable<Streamed> Stream(QueryRequest<R> req) { co_return co_await Repo.Stream(std::move(req)); }

    asio::awaitable<One> Show(uint32_t id, Reads from = {}) {
        auto [row, err] = co_await Repo.FindOne(id, std::move(from));
        if (err) co_return One{std::nullopt, err};
        co_return One{ResponseMapper<R>(&*row), Err{}};
    }

    // `log` is the service's logger with the request's own fields.
    asio::awaitable<Err> Save(const CreateRequest<R>& req, const config::logger::Logger& log) {
        // Logged before the write, so the request is on record even when Create fails.
        log.Info().Any("data", req).Send();
        // A named local stays in the coroutine's frame until the awaited Create has finished.
        Row row = req.ToEntity();
        co_return co_await Repo.Create(row);
    }

    asio::awaitable<Err> Update(uint32_t id, const UpdateRequest<R>& req, const config::logger::Logger& log) {
        log.Info().Any("data", req).Send();
        // The id goes down as its own argument, beside the row built from the request.
        co_return co_await Repo.Update(id, req.ToEntity());
    }

    asio::awaitable<Err> Delete(uint32_t id) { co_return co_await Repo.Delete(id); }

    // A row as a write or a read left it (none when there is none), and its version.
    using Stored = Result<std::optional<Response<R>>, int64_t>;

    asio::awaitable<Stored> Find(uint32_t id, Reads from = {}) { co_return Mapped(co_await Repo.Find(id, std::move(from))); }

    // A create that answers the row as stored.
    asio::awaitable<Stored> SaveRow(const CreateRequest<R>& req, const config::logger::Logger& log) {
        log.Info().Any("data", req).Send();
        co_return Mapped(co_await Repo.CreateRow(req.ToEntity()));
    }

    // Creates all of the rows or none; with `stored`, `out` gets them as stored, in order.
    asio::awaitable<Err> SaveMany(const std::vector<CreateRequest<R>>& reqs, bool stored, const config::logger::Logger& log,
                                  std::vector<Response<R>>& out) {
        log.Info().Any("data", reqs).Send();
        std::vector<Row> rows;
        rows.reserve(reqs.size());
        for (const auto& req : reqs) rows.push_back(req.ToEntity());
        if (Err e = co_await Repo.CreateMany(rows, stored)) co_return e;
        if (stored) out = Responses(rows);
        co_return Err{};
    }

    asio::awaitable<Stored> UpdateRow(uint32_t id, const UpdateRequest<R>& req, const WriteAsk& ask,
                                      const config::logger::Logger& log) {
        log.Info().Any("data", req).Send();
        co_return Mapped(co_await Repo.UpdateRow(id, req.ToEntity(), ask));
    }

    // Sets the fields of `fields` the patch holds (bit i for field i).
    asio::awaitable<Stored> Patch(uint32_t id, const PatchRequest<R>& req, uint64_t fields, const WriteAsk& ask,
                                  const config::logger::Logger& log) {
        log.Info().Any("data", req).Send();
        co_return Mapped(co_await Repo.Patch(id, req.ToEntity(), fields, ask));
    }

    asio::awaitable<Stored> DeleteRow(uint32_t id, const WriteAsk& ask) { co_return Mapped(co_await Repo.DeleteRow(id, ask)); }

    Repository<R>& Repo;
    config::logger::Logger Log;

private:
    // What writing the rows needs of a query: its fields and embeds.
    static utils::listquery::ListQuery Shape(const utils::listquery::ListQuery& q) {
        utils::listquery::ListQuery shape;
        shape.fields = q.fields;
        shape.embeds = q.embeds;
        return shape;
    }

    static Stored Mapped(typename Repository<R>::Versioned v) {
        auto& [row, version, err] = v;
        if (!row) return Stored{std::nullopt, version, std::move(err)};
        return Stored{ResponseMapper<R>(&*row), version, std::move(err)};
    }

    // Keeps the order of the rows, and no rows give an empty list.
    static std::vector<Response<R>> Responses(const std::vector<Row>& rows) {
        std::vector<Response<R>> list;
        list.reserve(rows.size());
        for (const Row& row : rows) list.push_back(*ResponseMapper<R>(&row));
        return list;
    }
};

}  // namespace app::module::resource
